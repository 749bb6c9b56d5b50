#include "client/Credentials.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "client/Invocation.h"

#include "core/Exception.h"

std::string credentialsPath(const EnvLookup& env) {
  const char* xdg = env("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/kiln/credentials";
  const char* home = env("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/kiln/credentials";
}

// Blank lines are kept, so that callers can count line numbers, but a final line feed adds no
// empty line: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string readOwnFile(const std::string& path, bool secret, bool& missing) {
  missing = false;
  // Not blocking: a pipe or a device in its place must not hang the client before the
  // checks on the descriptor refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return {};
    }
    // A link is refused on purpose (whoever may change it could point it anywhere): say
    // so, not the system's "Too many levels of symbolic links".
    if (errno == ELOOP && secret) {
      throw Exception(
          "%s is a symbolic link; it must be a plain file of mode 0600: replace the "
          "link by a copy of its file and run: chmod 600 %s",
          path.c_str(), path.c_str());
    }
    if (errno == ELOOP) {
      throw Exception(
          "%s is a symbolic link; it must be a plain file that only you may change: "
          "replace the link by a copy of its file",
          path.c_str());
    }
    throw Exception::withReason(errno, "cannot read %s", path.c_str());
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Exception("%s is not a regular file", path.c_str());
  }
  if (st.st_uid != ::getuid()) {
    ::close(fd);
    throw Exception("%s belongs to another user; refusing to use it", path.c_str());
  }
  if ((st.st_mode & (secret ? 077 : 022)) != 0) {
    ::close(fd);
    throw Exception(secret ? "%s may be read by others (mode %04o); run: chmod 600 %s"
                           : "%s may be changed by others (mode %04o); run: chmod go-w %s",
                    path.c_str(), static_cast<unsigned>(st.st_mode & 07777), path.c_str());
  }
  if (st.st_size > static_cast<off_t>(kMaxCredentialsFile)) {
    ::close(fd);
    throw Exception("%s is larger than %zu bytes", path.c_str(), kMaxCredentialsFile);
  }
  // Read no more than the limit, even from a file that grows meanwhile.
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while (text.size() <= kMaxCredentialsFile && (n = ::read(fd, buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  const int error = errno;
  ::close(fd);
  if (n < 0) throw Exception::withReason(error, "cannot read %s", path.c_str());
  if (text.size() > kMaxCredentialsFile) {
    throw Exception("%s is larger than %zu bytes", path.c_str(), kMaxCredentialsFile);
  }
  return text;
}

namespace {

bool isSection(const std::string& line) {
  return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

// One part of the file: the lines before the first section, or a section.
struct Part {
  std::string header;  // between the brackets; empty for the shared part
  int line = 0;        // of the header
  std::string host;    // empty for the shared part
  int port = -1;       // -1: any port
  bool userInHeader = false;
  Credentials credentials;
  // Told apart from an empty password: the line "password=" alone counts as given.
  bool havePassword = false;
};

bool sameHost(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

// An empty host skips the search through the sections, so the port 0 is never compared.
Credentials loadCredentials(const EnvLookup& env) { return loadCredentials(env, "", 0); }

Credentials loadCredentials(const EnvLookup& env, const std::string& host, int port) {
  Credentials c;
  const char* user = env("KILN_USER");
  // An empty KILN_USER counts as not set, while an empty KILN_PASSWORD is accepted as the
  // password.
  if (user != nullptr && user[0] != '\0') {
    const char* password = env("KILN_PASSWORD");
    if (password == nullptr) throw Exception("KILN_USER is set but KILN_PASSWORD is not");
    c.user = user;
    c.password = password;
    c.source = "environment";
    return c;
  }
  const std::string path = credentialsPath(env);
  bool missing;
  const std::string text = readOwnFile(path, true, missing);
  if (missing) return c;
  // The first part is the shared one and is there even when the file has no shared lines; its line
  // number stays 0, which marks it in the loops below.
  std::vector<Part> parts(1);
  int lineNo = 0;
  for (const std::string& line : linesOf(text)) {
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    // The push_back of a new section may move the parts and leave this reference dangling, so it
    // must not be used after that within the same round.
    Part& part = parts.back();
    if (isSection(line)) {
      Part section;
      section.header = line.substr(1, line.size() - 2);
      section.line = lineNo;
      std::string server = section.header;
      if (const size_t at = server.rfind('@'); at != std::string::npos) {
        section.credentials.user = server.substr(0, at);
        section.userInHeader = true;
        server = server.substr(at + 1);
      }
      // parseServer may have set the host before it throws on a bad port. Clearing it sends both
      // cases to the message below, which names the file and the line. Without a port in the
      // header, section.port stays -1.
      try {
        parseServer(server, section.host, section.port);
      } catch (const Exception&) {
        section.host.clear();
      }
      if (section.host.empty() || (section.userInHeader && section.credentials.user.empty())) {
        throw Exception("%s line %d: expected [HOST], [HOST:PORT], [USER@HOST] or [USER@HOST:PORT]",
                        path.c_str(), lineNo);
      }
      parts.push_back(std::move(section));
    } else if (line.rfind("user=", 0) == 0 && !part.userInHeader) {
      part.credentials.user = line.substr(5);
    } else if (line.rfind("password=", 0) == 0) {
      part.credentials.password = line.substr(9);
      part.havePassword = true;
    } else {
      throw Exception("%s line %d: expected %s", path.c_str(), lineNo,
                      part.userInHeader ? "password=SECRET (the section names the user)"
                                        : "user=NAME or password=SECRET");
    }
  }
  // Every part is whole; the shared one may be left out when there are sections.
  for (const Part& part : parts) {
    const bool whole = !part.credentials.user.empty() && part.havePassword;
    if (whole) continue;
    // Only a wholly empty shared part may be skipped, and only when a section follows. One with
    // just one of its two lines is an error even then, and so is a file without any account.
    if (part.line == 0) {
      if (parts.size() > 1 && part.credentials.user.empty() && !part.havePassword) continue;
      throw Exception("%s needs a line user=NAME and a line password=SECRET", path.c_str());
    }
    throw Exception("%s line %d: the section [%s] needs %s", path.c_str(), part.line,
                    part.header.c_str(),
                    part.userInHeader ? "a line password=SECRET"
                                      : "a line user=NAME and a line password=SECRET");
  }
  // The section of this server (one with its port before one for any port), else the shared.
  const Part* chosen = &parts.front();
  if (!host.empty()) {
    for (int pass = 0; pass < 2 && chosen == &parts.front(); ++pass) {
      for (const Part& part : parts) {
        if (part.line == 0 || !sameHost(part.host, host)) continue;
        if ((pass == 0 && part.port == port) || (pass == 1 && part.port == -1)) {
          chosen = &part;
          break;
        }
      }
    }
  }
  if (!chosen->havePassword) return c;  // no shared account: anonymous
  c = chosen->credentials;
  c.source = path;
  c.section = chosen->header;
  return c;
}

void storePassword(const std::string& path, const Credentials& credentials,
                   const std::string& newPassword) {
  // Every other line stays as it is; only the password of the account's part changes.
  bool missing;
  const std::string old = readOwnFile(path, true, missing);
  std::string text;
  std::string part;
  bool replaced = false;
  for (const std::string& line : linesOf(old)) {
    if (isSection(line)) part = line.substr(1, line.size() - 2);
    // Lines before the first section have an empty part name, which matches the empty section of a
    // shared account.
    if (!replaced && part == credentials.section && line.rfind("password=", 0) == 0) {
      text += "password=" + newPassword + "\n";
      replaced = true;
    } else {
      text += line + "\n";
    }
  }
  if (!replaced) {
    // A file that had no account in it (or none left): the account at its top.
    text = "user=" + credentials.user + "\npassword=" + newPassword + "\n" + text;
  }
  // The new file lies in the same directory, so that rename can replace the old one in a single
  // step; a failure before it leaves the old file untouched.
  const std::string temporary = path + ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw Exception::withReason(errno, "cannot write %s", temporary.c_str());
  // The mode given to open counts only for a file it creates, so fchmod also covers a leftover
  // one. fsync comes before the rename, so that the name does not come to stand for data that has
  // not reached the disk.
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  // close comes first in the condition so that it runs even after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw Exception::withReason(error, "cannot write %s", path.c_str());
  }
}

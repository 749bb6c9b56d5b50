#include "client/Credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Exception.h"

std::string credentialsPath(const EnvLookup& env) {
  const char* xdg = env("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/kiln/credentials";
  const char* home = env("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/kiln/credentials";
}

namespace {

std::string readPrivateFile(const std::string& path, bool& missing) {
  missing = false;
  // Not blocking: a pipe or a device in its place must not hang the client before the
  // checks on the descriptor refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return {};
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
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    throw Exception("%s may be read by others (mode %04o); run: chmod 600 %s", path.c_str(),
                    static_cast<unsigned>(st.st_mode & 07777), path.c_str());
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

}  // namespace

Credentials loadCredentials(const EnvLookup& env) {
  Credentials c;
  const char* user = env("KILN_USER");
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
  const std::string text = readPrivateFile(path, missing);
  if (missing) return c;
  bool havePassword = false;
  size_t pos = 0;
  int lineNo = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("user=", 0) == 0) {
      c.user = line.substr(5);
    } else if (line.rfind("password=", 0) == 0) {
      c.password = line.substr(9);
      havePassword = true;
    } else {
      throw Exception("%s line %d: expected user=NAME or password=SECRET", path.c_str(), lineNo);
    }
  }
  if (c.user.empty() || !havePassword) {
    throw Exception("%s needs a line user=NAME and a line password=SECRET", path.c_str());
  }
  c.source = path;
  return c;
}

void storePassword(const std::string& path, const Credentials& credentials,
                   const std::string& newPassword) {
  const std::string temporary = path + ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw Exception::withReason(errno, "cannot write %s", temporary.c_str());
  const std::string text = "user=" + credentials.user + "\npassword=" + newPassword + "\n";
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw Exception::withReason(error, "cannot write %s", path.c_str());
  }
}

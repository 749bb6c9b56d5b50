/*
 * Keeps a text file of servers and the certificate fingerprints they showed, one "server
 * fingerprint" line each, and decides by it whether a connection may go on. judge() refuses an
 * expired certificate, accepts a verified one, and otherwise trusts the first fingerprint seen and
 * insists on it later. find() reads the file anew for each question and add() appends to it.
 * Neither takes the lock; judge() and recordedAsTls() hold it around them, so that lookup and
 * append stay one step.
 */
#include "client/KnownServers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/ClientConfig.h"
#include "core/Exception.h"

std::string knownServersPath(const EnvLookup& env) {
  const std::string config = configPath(env);
  if (config.empty()) return {};
  // Replaces the file name only: "/a/b/conf" gives "/a/b/known_servers".
  return config.substr(0, config.rfind('/') + 1) + "known_servers";
}

std::string caSetting(const EnvLookup& env) {
  const char* ca = env("KILN_CA");
  // A variable that is set but empty counts as not set.
  if (ca != nullptr && ca[0] != '\0') return ca;
  return configuredCa(env);
}

KnownServers::KnownServers(std::string path, std::string caFile,
                           std::function<void(const std::string&)> notice)
    : path_(std::move(path)), caFile_(std::move(caFile)), notice_(std::move(notice)) {}

std::optional<KnownServers::Entry> KnownServers::find(const std::string& server) {
  if (path_.empty()) return std::nullopt;
  bool missing;
  const std::string text = readOwnFile(path_, false, missing);
  int number = 0;
  for (const std::string& line : linesOf(text)) {
    // Comments and empty lines count too, so the number is the line's place in the file, as the
    // messages name it.
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.find(' ');
    // The name must fill the line up to its first blank; a line without a blank never matches. The
    // first match wins.
    if (line.compare(0, blank, server) != 0 || blank != server.size()) continue;
    const size_t start = line.find_first_not_of(' ', blank);
    // A name with nothing but blanks after it still counts as known, with an empty fingerprint.
    return Entry{number, start == std::string::npos ? "" : line.substr(start)};
  }
  return std::nullopt;
}

void KnownServers::add(const std::string& server, const std::string& fingerprint) {
  if (path_.empty()) {
    throw Exception("cannot keep the certificate of %s: neither HOME nor XDG_CONFIG_HOME is set",
                    server.c_str());
  }
  // Each missing directory on the way is made for this user alone.
  for (size_t slash = path_.find('/', 1); slash != std::string::npos;
       slash = path_.find('/', slash + 1)) {
    // For "/a/b/known_servers" this is "/a", then "/a/b"; the search starts at 1 to pass over the
    // root.
    const std::string dir = path_.substr(0, slash);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      throw Exception::withReason(errno, "cannot make %s", dir.c_str());
    }
  }
  const int fd =
      ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw Exception::withReason(errno, "cannot write %s", path_.c_str());
  const std::string line = server + " " + fingerprint + "\n";
  // The mode given to open() applies only to a new file, so an existing one is set here. A short
  // write counts as a failure.
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // Saved before close() can overwrite it.
  const int error = errno;
  // close() comes first in the condition so that it runs even after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (!ok) throw Exception::withReason(error, "cannot write %s", path_.c_str());
}

void KnownServers::judge(const std::string& server, const PeerCertificate& certificate) {
  if (certificate.expired) {
    throw Exception("the certificate of %s expired on %s: the server needs a new one",
                    server.c_str(), certificate.notAfter.c_str());
  }
  MutexLock lock(mutex_);
  const std::optional<Entry> known = find(server);
  // A verified certificate passes whatever fingerprint is on record, and an existing line is left
  // as it is.
  if (certificate.verified) {
    // Kept only so that the server is never reached in the clear again: without the file
    // the connection is as safe, so a file that cannot be written is said and passed over.
    if (!known && !path_.empty()) {
      try {
        add(server, certificate.fingerprint);
      } catch (const Exception& e) {
        notice_(e.message.str());
      }
    }
    return;
  }
  if (!known) {
    // Here a failure to write is not caught: an unverified certificate that cannot be kept is
    // refused. The notice follows only once the line is written.
    add(server, certificate.fingerprint);
    notice_("the certificate of " + server + " does not verify against " +
            (caFile_.empty() ? std::string("the system's CAs") : caFile_) + " (" +
            certificate.problem + "); trusting it from now on, as " + path_ +
            " keeps it: SHA-256 fingerprint " + certificate.fingerprint);
    return;
  }
  if (known->fingerprint == certificate.fingerprint) return;
  throw Exception(
      "the certificate of %s has changed (SHA-256 fingerprint now %s) and does not verify "
      "against %s (%s): someone may be in between. If the server was given a new "
      "certificate, remove line %d of %s",
      server.c_str(), certificate.fingerprint.c_str(),
      caFile_.empty() ? "the system's CAs" : caFile_.c_str(), certificate.problem.c_str(),
      known->line, path_.c_str());
}

std::optional<std::string> KnownServers::recordedAsTls(const std::string& server) {
  MutexLock lock(mutex_);
  // Any line for the server counts, whatever its fingerprint.
  const std::optional<Entry> known = find(server);
  if (!known) return std::nullopt;
  return "line " + std::to_string(known->line) + " of " + path_;
}

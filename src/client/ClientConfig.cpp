#include "client/ClientConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/Invocation.h"
#include "core/Exception.h"

std::string configPath(const EnvLookup& env) {
  const char* xdg = env("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/kiln/config";
  const char* home = env("HOME");
  if (home == nullptr || home[0] == '\0') return {};
  return std::string(home) + "/.config/kiln/config";
}

std::string configuredServers(const EnvLookup& env) {
  const std::string path = configPath(env);
  if (path.empty()) return {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    throw Exception("cannot read %s: %s", path.c_str(), std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw Exception("%s is not a regular file", path.c_str());
  }
  if (st.st_uid != ::getuid()) {
    throw Exception("%s belongs to another user; refusing to use it", path.c_str());
  }
  if ((st.st_mode & 022) != 0) {
    throw Exception("%s may be changed by others (mode %04o); run: chmod go-w %s", path.c_str(),
                    static_cast<unsigned>(st.st_mode & 07777), path.c_str());
  }
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while (text.size() <= kMaxCredentialsFile && (n = ::read(fd, buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  if (n < 0) throw Exception("cannot read %s: %s", path.c_str(), std::strerror(errno));
  if (text.size() > kMaxCredentialsFile) {
    throw Exception("%s is larger than %zu bytes", path.c_str(), kMaxCredentialsFile);
  }
  std::string servers;
  size_t pos = 0;
  for (int lineNo = 1; pos < text.size(); ++lineNo) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("servers=", 0) != 0) {
      throw Exception("%s line %d: expected servers=HOST:PORT,...", path.c_str(), lineNo);
    }
    servers = line.substr(8);
  }
  return servers;
}

std::vector<ServerAddress> parseServerList(const std::string& text) {
  std::vector<ServerAddress> list;
  size_t pos = 0;
  for (;;) {
    const size_t comma = text.find(',', pos);
    std::string entry = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    const size_t first = entry.find_first_not_of(" \t");
    entry = first == std::string::npos ? "" : entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
    if (entry.empty()) throw Exception("invalid server list %s", text.c_str());
    ServerAddress server;
    parseServer(entry, server.host, server.port);
    if (std::find(list.begin(), list.end(), server) == list.end()) list.push_back(server);
    if (comma == std::string::npos) return list;
    pos = comma + 1;
  }
}

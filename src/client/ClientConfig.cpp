/*
 * Finds kiln's configuration file, reads single settings from it and turns a server list into
 * addresses. Each lookup reads and checks the file anew and keeps nothing between calls, so one
 * bad line makes the lookup of every key throw. What configuredServers returns has the form
 * parseServerList takes, but an empty result has to be handled first: the parser refuses it.
 */
#include "client/ClientConfig.h"

#include <algorithm>

#include "client/Invocation.h"
#include "core/Exception.h"

std::string configPath(const EnvLookup& env) {
  const char* xdg = env("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/kiln/config";
  const char* home = env("HOME");
  if (home == nullptr || home[0] == '\0') return {};
  return std::string(home) + "/.config/kiln/config";
}

namespace {

// The value of the last line "KEY=VALUE" of the configuration file for `key` ("servers",
// "device", "ca"); empty when there is none.
std::string configured(const EnvLookup& env, const std::string& key) {
  const std::string path = configPath(env);
  if (path.empty()) return {};
  bool missing;
  const std::string text = readOwnFile(path, false, missing);
  if (missing) return {};
  std::string value;
  int lineNo = 0;
  for (const std::string& line : linesOf(text)) {
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    const size_t equals = line.find('=');
    const std::string name = line.substr(0, equals);
    // Without a "=", `name` is the whole line, so a bare "servers" would pass the name test; the
    // npos test refuses it. Names must match exactly: "servers =x" throws.
    if (equals == std::string::npos || (name != "servers" && name != "device" && name != "ca")) {
      throw Exception("%s line %d: expected servers=HOST:PORT,..., device=PATH or ca=FILE",
                      path.c_str(), lineNo);
    }
    // A later line wins even when its value is empty. Only the first "=" splits: "ca=/a=b" gives
    // "/a=b".
    if (name == key) value = line.substr(equals + 1);
  }
  return value;
}

}  // namespace

std::string configuredServers(const EnvLookup& env) { return configured(env, "servers"); }

std::string configuredDevice(const EnvLookup& env) { return configured(env, "device"); }

std::string configuredCa(const EnvLookup& env) { return configured(env, "ca"); }

std::vector<ServerAddress> parseServerList(const std::string& text) {
  std::vector<ServerAddress> list;
  size_t pos = 0;
  for (;;) {
    const size_t comma = text.find(',', pos);
    // For "a:1, b:2" the entries are "a:1" and " b:2", trimmed below. After a trailing comma `pos`
    // equals the text's length, which substr allows; the empty entry then throws.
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

// kiln's own configuration file and the list of servers it names.
#pragma once

#include <string>
#include <vector>

#include "client/Credentials.h"

/// A server as kiln addresses it.
struct ServerAddress {
  std::string host = "127.0.0.1";
  int port = 12411;
  /// "HOST:PORT", as kiln's messages name it.
  std::string name() const { return host + ":" + std::to_string(port); }
  bool operator==(const ServerAddress&) const = default;
};

/// The configuration file: $XDG_CONFIG_HOME/kiln/config, or ~/.config/kiln/config; empty
/// when neither variable is set.
std::string configPath(const EnvLookup& env);

/// The value of the line "servers=LIST" of the configuration file (blank lines and "#"
/// comments allowed; the last such line counts); empty when there is no file or no such
/// line. Throws with a message for the user on a setting other than servers= and device=
/// (configuredDevice), and when the file is no
/// regular file, belongs to another user, may be written by others (it decides where jobs
/// and passwords go) or is larger than kMaxCredentialsFile.
std::string configuredServers(const EnvLookup& env);

/// The value of the line "device=PATH" of the configuration file: the drive check-disc reads
/// when no device or image is named; empty when there is none. Throws as configuredServers.
std::string configuredDevice(const EnvLookup& env);
/// The value of the line "ca=FILE" of the configuration file (the CA certificates, in PEM,
/// that a server's certificate is verified against); empty when there is none. Throws as
/// configuredServers does.
std::string configuredCa(const EnvLookup& env);

/// Splits "HOST:PORT,HOST:PORT,..." (blanks around the commas allowed; each entry as
/// parseServer takes it); a server named twice counts once. Throws "invalid server list
/// LIST" on an empty entry, and parseServer's message on a bad one.
std::vector<ServerAddress> parseServerList(const std::string& text);

// The servers kiln has met over TLS, and whom it trusts there.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "client/Channel.h"
#include "client/Credentials.h"
#include "core/Mutex.h"

/// The file of known servers: $XDG_CONFIG_HOME/kiln/known_servers, or
/// ~/.config/kiln/known_servers; empty when neither variable is set.
std::string knownServersPath(const EnvLookup& env);

/// The CA file certificates are verified against: KILN_CA, else the line "ca=FILE" of the
/// configuration file; empty for the system's CAs.
std::string caSetting(const EnvLookup& env);

/// kiln's trust over TLS. A certificate that verifies against the CAs is taken; one that
/// does not is trusted on first use, as ssh trusts a host key: its fingerprint is shown
/// through `notice` and kept in the file of known servers (a line "HOST:PORT FINGERPRINT",
/// the file of mode 0600 in a directory of mode 0700), and from then on only that
/// certificate is taken from that server. Each server met over TLS is kept there, so that
/// kiln never reaches it in the clear again. An expired certificate is refused.
class KnownServers : public TlsTrust {
 public:
  KnownServers(std::string path, std::string caFile,
               std::function<void(const std::string&)> notice);

  std::string caFile() const override { return caFile_; }
  void judge(const std::string& server, const PeerCertificate& certificate) override;
  std::optional<std::string> recordedAsTls(const std::string& server) override;

 private:
  struct Entry {
    int line = 0;
    std::string fingerprint;
  };
  /// The line of `server` in the file; nothing when it has none (or there is no file).
  std::optional<Entry> find(const std::string& server) REQUIRES(mutex_);
  void add(const std::string& server, const std::string& fingerprint) REQUIRES(mutex_);

  const std::string path_;
  const std::string caFile_;
  const std::function<void(const std::string&)> notice_;
  Mutex mutex_;  // one reader or writer of the file at a time
};

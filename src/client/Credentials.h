// Where the kiln client finds the account it logs in with.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

/// A user name and password; empty when the client works anonymously.
struct Credentials {
  std::string user;
  std::string password;
  /// Where they came from: "environment", the credentials file's path, or empty.
  std::string source;
  bool present() const { return !user.empty(); }
};

/// Looks a variable up; nullptr when it is not set (a seam for tests: ::getenv in use).
using EnvLookup = std::function<const char*(const char*)>;

/// The credentials file: $XDG_CONFIG_HOME/kiln/credentials, or ~/.config/kiln/credentials.
std::string credentialsPath(const EnvLookup& env);

/// KILN_USER with KILN_PASSWORD when KILN_USER is set; otherwise the credentials file with
/// its lines "user=NAME" and "password=SECRET" (blank lines and "#" comments allowed); none
/// when neither is there. Throws with a message for the user when KILN_USER comes without
/// KILN_PASSWORD, when the file is no regular file (a link, a pipe), may be read or written
/// by others, belongs to another user or is larger than kMaxCredentialsFile, or when it
/// cannot be read or lacks one of the two lines.
Credentials loadCredentials(const EnvLookup& env);

constexpr size_t kMaxCredentialsFile = 64 * 1024;

/// Replaces the password in the credentials file at `path` (written anew with mode 0600,
/// then renamed over the old one). Throws when it cannot.
void storePassword(const std::string& path, const Credentials& credentials,
                   const std::string& newPassword);

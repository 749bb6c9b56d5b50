// Where the kiln client finds the account it logs in with.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

/// A user name and password; empty when the client works anonymously.
struct Credentials {
  std::string user;
  std::string password;
  /// Where they came from: "environment", the credentials file's path, or empty.
  std::string source;
  /// The section of the credentials file they came from (between its brackets); empty for
  /// the lines before the first section.
  std::string section;
  bool present() const { return !user.empty(); }
};

/// Looks a variable up; nullptr when it is not set (a seam for tests: ::getenv in use).
using EnvLookup = std::function<const char*(const char*)>;

/// The credentials file: $XDG_CONFIG_HOME/kiln/credentials, or ~/.config/kiln/credentials.
std::string credentialsPath(const EnvLookup& env);

/// The account for the server at `host`:`port`: KILN_USER with KILN_PASSWORD when KILN_USER
/// is set (for every server); otherwise from the credentials file (blank lines and "#"
/// comments allowed). Its lines "user=NAME" and "password=SECRET" before any section are
/// shared by all servers; a section "[HOST]" or "[HOST:PORT]" with its own two lines, or
/// "[USER@HOST]" or "[USER@HOST:PORT]" with a password= line, holds the account of one
/// server (the host as written in the server list, upper or lower case alike; a section with
/// the port before one without). None when neither is there, and none for a server without a
/// section when the file has sections but no shared lines. Throws with a message for the
/// user when KILN_USER comes without KILN_PASSWORD, when the file is no regular file (a link,
/// a pipe), may be read or written by others, belongs to another user or is larger than
/// kMaxCredentialsFile, when it cannot be read, lacks one of the two lines, or holds a
/// section without them or a line that is none of these.
Credentials loadCredentials(const EnvLookup& env, const std::string& host, int port);
/// The shared account: the lines before any section.
Credentials loadCredentials(const EnvLookup& env);

constexpr size_t kMaxCredentialsFile = 64 * 1024;

/// The text of one of kiln's own files at `path` (`missing` tells when there is none). Throws
/// with a message for the user when it is no regular file (a link, a pipe), belongs to
/// another user, may be read or written by others (`secret`) or written by others, is larger
/// than kMaxCredentialsFile, or cannot be read.
std::string readOwnFile(const std::string& path, bool secret, bool& missing);

/// The lines of `text` without their line feeds (and a carriage return before one).
std::vector<std::string> linesOf(const std::string& text);

/// Replaces the password of `credentials`' section (or of the shared lines) in the
/// credentials file at `path`, keeping every other line (written anew with mode 0600, then
/// renamed over the old one). Throws when it cannot.
void storePassword(const std::string& path, const Credentials& credentials,
                   const std::string& newPassword);

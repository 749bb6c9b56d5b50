// The kiln client's command line.
#pragma once

#include <string>
#include <vector>

#include "client/ClientConfig.h"
#include "client/Credentials.h"

/// What a kiln command line asks for.
struct Invocation {
  /// "burn", "audio", "blank", "copy", "sessions", "exports", "account", "passwd", "status",
  /// "discs", "find", "check-disc", "help".
  std::string command;
  /// The words after the command that are no options.
  std::vector<std::string> args;
  /// The server a job goes to: the first of `servers` until kiln has chosen one.
  std::string host = "127.0.0.1";
  int port = 12411;
  /// Every server named, in order (one at least).
  std::vector<ServerAddress> servers{ServerAddress{}};
  /// status: print the status as JSON (--json).
  bool json = false;
  /// check-disc: the session to check (--session N); 0 for the one the disc presents.
  int discSession = 0;
  bool quiet = false;
  /// The option commands to send before the job, in order ("setMedium DVD+RW", ...). A burn
  /// asks for Rock Ridge and Joliet names unless `iso9660Only`, and for a disc that holds
  /// nothing yet unless it appends, blanks first or writes a DVD+RW (which growisofs adds to).
  std::vector<std::string> options;
  /// burn: a plain ISO 9660 file system (--iso9660-only).
  bool iso9660Only = false;
  /// burn: follow links that lead out of the tree (--follow-outside).
  bool followOutside = false;
  /// burn: add a session to the disc in the writer (--append).
  bool append = false;
  /// burn: the medium is a DVD+RW (--dvd).
  bool dvd = false;
  /// burn: write the one file (or exported file) as the disc's image, as it is (--image).
  bool image = false;
  /// burn: the boot image of a bootable disc, by its path from the disc's root (--boot).
  std::string bootImage;
  /// burn: files and directories of the server's export directory to put on the disc
  /// without an upload (--server-file, in order).
  std::vector<std::string> serverFiles;
  /// burn: write the saved session of this name again, without an upload (--session).
  std::string session;
  /// burn: keep the session under this name after the burn, with its options (--keep).
  std::string keep;
  /// The option commands the command line named itself, without those kiln adds.
  std::vector<std::string> givenOptions;
};

/// Reads `argv` (program name first). The servers come from --server HOST:PORT,..., else
/// KILN_SERVER, else the line servers= of kiln's configuration file, else 127.0.0.1:12411;
/// "[::1]:12411" names an IPv6 address. Throws with a
/// message for the user on an unknown option, a missing or bad value, an option the
/// command does not take, and a missing or surplus argument.
Invocation parseInvocation(int argc, const char* const* argv, const EnvLookup& env);

/// Splits "HOST:PORT" (or "[V6]:PORT", or a bare HOST with the default port); throws on a
/// bad port.
void parseServer(const std::string& text, std::string& host, int& port);

/// Refuses, in one sentence naming `option`, a path of the export directory that the server
/// would refuse: a component "..", a control character, or nothing at all.
void checkServerPath(const std::string& option, const std::string& path);

/// The usage text.
const char* usageText();

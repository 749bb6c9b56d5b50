// Making the ISO 9660 image of a data session with mkisofs: the argument list, the check of
// the session's links, and the separate image step (size measurement or image file).
#pragma once

#include <time.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/DriveState.h"
#include "core/String.h"
#include "jobs/SessionOptions.h"

class Log;
class Process;

/// What a mkisofs run of one session is made from. The burning code fills it from the
/// configuration, the connection and its medium record; nothing here reads the interpreter.
struct MkisofsJob {
  /// The session's first track: the directory tree that becomes the image.
  String trackDir;
  /// Directories a symbolic link of the tree may lead into: the session directory and the
  /// export directories. A link resolving anywhere else fails the job (see `checkLinks`).
  std::vector<String> allowedRoots;
  /// The session options of the job.
  SessionOptions options{0};
  /// The program to run: the configuration's `mkisofsPath`.
  String mkisofsPath;
  /// The configured `mkisofsArgs` words, `imageOnTheFly`, `organization`, `defaultFilesDir`.
  String mkisofsArgs;
  bool imageOnTheFly = true;
  String organization;
  String defaultFilesDir;
  /// The writer's device address ("dev=" value, also the "-M" source) and image file.
  String writerAddress;
  String imageFile;
  /// The server writes codes above 127 of uploaded names as UTF-8 (`useUTF8`), else as one
  /// byte each: the character set mkisofs reads the names in unless `mkisofsArgs` names one.
  bool utf8Names = false;
  /// The connection's user name and the start of the command, for the preparer text.
  String userName;
  time_t commandStart = 0;
  /// The multi-session numbers of the disc (-1 while unknown).
  int lastSessionStart = -1;
  int nextWritableAddress = -1;
  /// Where the child's output is copied (`Process::setOutputLog`).
  String childLog;
  /// Fills `lastSessionStart` and `nextWritableAddress` from the disc in the writer; run by
  /// `addMkisofsArgs` for a CD whose numbers are not both known. Empty: nothing is read.
  std::function<void(MkisofsJob&)> readMsinfo;
};

/// How the image step reports to the connection and to the writer's status record.
class ImageProgress {
 public:
  virtual ~ImageProgress() = default;
  /// One line of mkisofs's output (a MKISOFS line for a client that asked for them).
  virtual void mkisofsLine(const char* line) = 0;
  /// A HINT line.
  virtual void hint(const String& text) = 0;
  /// The writer's state and percent done.
  virtual void writerState(DriveState state) = 0;
  virtual void writerPercent(int percent) = 0;
};

/// What the image step found out.
struct ImageSize {
  /// The sectors of the session on the fly: from the final "extents written" line, less the
  /// session's start on the disc (or from "Total extents scheduled to be written"), else 0.
  int sectors = 0;
  /// From the final "extents written" line, else 0.
  int kbytes = 0;
};

/// What mkisofs would leave out of an image: the files and directories its warnings name
/// (it goes on without them and ends with success) and the names it cannot write. A
/// directory left out counts with every file and empty directory below it.
class Omissions {
 public:
  /// Paths in mkisofs's messages are relative to `trackDir`, where it runs.
  explicit Omissions(const String& trackDir);
  /// Takes note of what `line` of mkisofs says it leaves out: a directory too deep for ISO
  /// 9660 without Rock Ridge, a file or directory it cannot read, a file it cannot find
  /// (a link that leads nowhere), a link it ignores, a file of a type it cannot write.
  void scan(const char* line);
  /// Takes note of `path` (relative to the track, or absolute) left out for `reason`; a
  /// path noted before counts once.
  void add(const std::string& path, const char* reason);
  /// The files left out.
  int count() const { return count_; }
  /// Nothing left out: nullopt. Else "mkisofs would leave out 1 file: PATH (REASON)" or
  /// "mkisofs would leave out N files: first PATH (REASON)", naming the first one noted.
  std::optional<String> failure() const;

 private:
  void countBelow(const std::string& dir, const std::string& shown, std::set<std::string>& seen);

  std::string trackDir_;
  std::set<std::string> noted_;
  int count_ = 0;
  std::string first_;
  std::string reason_;
};

/// The mkisofs side of writing a data session.
class IsoImage {
 public:
  /// Boot images of exactly these sizes are floppy images and need no emulation option.
  static constexpr long kFloppySizes[3] = {1228800, 1474560, 2949120};
  /// Larger boot images than this are hard-disk images.
  static constexpr long kNoEmulationLimit = 10485759;
  /// Seconds mkisofs may stay silent in the image step.
  static constexpr int kLineTimeout = 120;
  /// Where the image step's image goes on the fly.
  static constexpr const char* kNoImageFile = "/dev/null";
  /// The block a CD's further session starts at ("-C last,next"), or 0 when mkisofs makes a
  /// first session (a DVD's sessions are growisofs's business).
  static int sessionStart(const MkisofsJob& job);
  /// The mkisofs arguments of `job` after the program, in their fixed order: the configured
  /// words, "-input-charset utf-8" or "iso8859-1" (as the server writes names) for Joliet
  /// when the configured words name no character set (and HFS does not forbid it), the boot
  /// image and its emulation, "-hfs", "-joliet", "-follow-links
  /// -full-iso9660-filenames", "-rational-rock" (with "-D" when the tree, as mkisofs follows
  /// its links, or the default files directory holds a directory deeper than ISO 9660's
  /// levels: it is then packed in place, not relocated), "-verbose -gui", "-o <image file>" unless
  /// on the fly, "-volid <id>", "-p <preparer>", "-C last,next" and "-M <writer>" for a
  /// further session on a CD, the default files directory when it exists, and ".".
  static std::vector<String> arguments(const MkisofsJob& job);
  /// The preparer text "Org: <organization>, User: <user>, YYYYMMDD hh:mm:ss, Kilnhost
  /// <version>" with the command's start in local time.
  static String preparer(const MkisofsJob& job);
  /// Fails with "symbolic link <name> points outside the session and the export directory"
  /// (the name relative to the track) when a symbolic link of
  /// the tree (also one below a linked directory) resolves outside every allowed root:
  /// mkisofs follows links, and nothing from elsewhere on the server may reach a disc.
  /// Links that resolve to nothing are left to mkisofs.
  static void checkLinks(const MkisofsJob& job);
  /// The character set mkisofs reads the names in: the last "-input-charset" of the
  /// arguments; empty when they name none (mkisofs then takes the locale's).
  static String inputCharset(const MkisofsJob& job);
  /// With Joliet, notes every name of the tree (as mkisofs follows its links) that is not
  /// valid in `inputCharset`: mkisofs would cut it or stop in the middle of the write.
  static void checkJolietNames(const MkisofsJob& job, Omissions& omissions);
  /// Fails with "boot image <path> is not in the session" unless `bootImage` is a file of
  /// the track (or of the default files directory, which mkisofs adds to the image root).
  static void checkBootImage(const String& trackDir, const String& bootImage,
                             const String& defaultFilesDir);
  /// Completes `job` (the multi-session numbers of a CD when unknown), checks its links,
  /// sets the output log, adds `arguments` to `process` (whose program is mkisofs or
  /// growisofs), logs them and starts it in the track directory: with separate error output
  /// when the image goes on the fly to cdrecord (standard output then carries only the
  /// image), merged otherwise.
  static void addMkisofsArgs(Process& process, MkisofsJob& job);
  /// The separate image step with the configured `mkisofsPath`: on the fly a whole run
  /// into `kNoImageFile` that measures the image and meets everything mkisofs may refuse
  /// before the writer writes, otherwise the run that writes the image file. Reports each
  /// line, the "KByte" and "percentDone" hints and the writer's percent. Fails with
  /// "mkisofs timeout" when mkisofs stays silent for `timeoutSeconds` or the reading fails,
  /// with "can't make CD-image: <its last message>" (or without a message when it gave
  /// none) when it ends with a non-zero status (the `Omissions` text instead when a name
  /// of the tree is not valid for Joliet, which stops it), and with the `Omissions` text
  /// when it would leave anything out. mkisofs and the step write to `log`.
  static ImageSize run_mkisofs(Log& log, MkisofsJob& job, ImageProgress& progress,
                               int timeoutSeconds = kLineTimeout);
  /// Interprets one line of mkisofs's output for the image step (see `run_mkisofs`); the
  /// size of a finished image is logged to `log`.
  static void scanLine(Log& log, const char* line, ImageSize& size, ImageProgress& progress);
};

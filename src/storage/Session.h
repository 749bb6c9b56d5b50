// One session directory in the spool area: its tracks, the file tree of its data tracks,
// its info file with three counters, and every upload into it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "config/File.h"
#include "core/String.h"

class AudioToWAV;
class AnnouncedBytes;
class InputStream;
class Log;
class Store;

/// A session directory holds the info file "Kilnhost.info" and tracks named "track%03d"
/// plus a suffix: a directory (data track), ".iso" (image) or ".wav" (audio); an image or
/// audio track may be a symbolic link to a file the server exports. Track numbers start at
/// 1 and are never reused.
///
/// Client-given names are relative paths below the current data track that the command
/// interpreter has already checked for ".." components; a name with a control character
/// is refused with "invalid file name" (see `checkName`). Nothing is ever created, written
/// or deleted through a symbolic link: a name that passes through one fails with "file
/// name contains link", and data tracks are always real directories.
///
/// The size of a session (`sizeInKBytes`, the info file's "sizeInKBytes") counts its data in
/// KB, each piece rounded up, and one block of the spool (`Store::entryKBytes`) for every
/// entry made in it: each directory, file, link and track file, which takes room on the
/// disk and work for the programs that read the tree whatever it holds. The session's own
/// directory and info file are not counted. An info file written before entries were
/// counted holds only the data; it loads as it is, and new entries count on top.
///
/// The info file is replaced atomically (written to a temporary file, then renamed) and
/// brought up to date by every operation that changed a counter, so a daemon that is
/// killed reopens the session with the right counters.
///
/// A Session belongs to the one connection thread that opened it. Every failure throws an
/// Exception; an operation that reads announced data from the client always consumes all
/// of it, also when it fails, so the connection stays in step.
class Session {
 public:
  /// Opens the directory `dirPath` for session `id` of the connection numbered `owner`:
  /// reads the counters of an existing directory ("internal error: Cannot read
  /// sessionInfo."), or creates it with an empty info file ("internal error: Cannot create
  /// infofile."). `store` registers the session and receives its writes. The directory of
  /// a `temporary` session is marked so (a new one before its info file is made), that of
  /// any other is not (see `isTemporary`). What the session reports goes to `log` (not
  /// owned, outlives the session).
  Session(Log& log, Store& store, int owner, const String& id, const String& dirPath,
          bool temporary = false);
  /// Closes an open audio track and upload file, writes the info file, unregisters from
  /// the store and, with "removeSessions" on, deletes the directory.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Creates the file `name` (replacing whatever is there) for upload; closes a file still
  /// open. "cannot open file", "file name contains link", and "invalid file name" for a
  /// name that is empty, names the data track itself ("/", ".", "./") or fails `checkName`.
  void putFileStart(const String& name);
  /// Appends the announced bytes of `data` to the open file. "no open file", "session to
  /// big", "unexpected end of inStream", and the store's write failures; what a failure
  /// leaves unread is `data`'s owner's to read past.
  void putFileContinue(AnnouncedBytes& data);
  /// Closes the open file (nothing when none is open). With `mode` >= 0 also sets its
  /// permission bits to `mode` & 0777 and its access and modification times to `mtime`;
  /// when that or the close fails the file is closed, keeps its data, and the error names
  /// it and the reason ("cannot set the mode of NAME: REASON", "cannot set the time of
  /// NAME: ...", "cannot close NAME: ..."). With `mode` < 0 (a file left open) such a
  /// failure is logged.
  void putFileEnd(int mode, time_t mtime);
  /// putFileStart, putFileContinue and putFileEnd in one.
  void putFile(const String& name, AnnouncedBytes& data, int mode, time_t mtime);
  /// Creates the directory `name` with its missing parents and gives it `mtime` (`mode` is
  /// accepted and not applied: directories are 0700). "invalid file name" (`checkName`).
  void mkdir(const String& name, int mode, time_t mtime);
  /// Deletes the file or directory tree `name` without following links; "invalid file name"
  /// for a name of the track itself or one that fails `checkName`.
  void remove(const String& name);
  /// Places a symbolic link `name` in the data track pointing to the server path `path`;
  /// "invalid file name" for a name of the track itself or one that fails `checkName`.
  void linkFile(const String& path, const String& name);
  /// Adds the server file `path` as a new track of `type`: a CD-quality WAV, an image or
  /// any other kind becomes a symbolic link; "mp3", "ogg" and other WAV files are converted
  /// into a new track file. "Cannot open track <path> on the server".
  void linkTrack(const String& path, const String& type);
  /// Starts track number tracks + 1 of `kind` ("dir", "image"/"iso", "wav", "mp3", "ogg",
  /// or any other kind). For the audio kinds with `convert` a converter is started;
  /// nothing is created on disk yet.
  void newTrackFile(const String& kind, bool convert = true);
  /// Appends the announced bytes of `data` to the current track, through the converter of
  /// an audio track. "cannot store track" (also for a track that is a symbolic link).
  void storeTrackData(AnnouncedBytes& data);
  /// Finishes the current audio track: the rest of the converted data and its WAV header.
  /// "unexpected end of converter" when the decoder failed on data it had taken; the track
  /// is closed all the same.
  void closeAudioTrack();
  /// The track with the lowest number, or none.
  std::optional<File> firstTrack();
  /// The track numbered one above the current one, or none (the cursor then stays).
  std::optional<File> nextTrack();

  /// Writes `length` bytes of `buffer` to `fd` within the session quota ("session to big",
  /// "Session::copy: fd == -1").
  void copy(const char* buffer, int fd, int length);
  /// Copies `remaining` bytes from `in` to `fd` within the quota ("session to big" before
  /// anything is read, "Session::copy2: fd == -1", "unexpected end of inStream").
  /// `remaining` counts down as bytes are read, so a caller can drop what is left. Each
  /// piece is counted in whole KB as it goes to the store; a large upload from a socket
  /// moves through a pipe into the file without passing through this process.
  void copyFromStream(InputStream& in, int fd, int64_t& remaining);
  /// `copyFromStream` of what is left of `data`, which counts down with it.
  void copyAnnounced(AnnouncedBytes& data, int fd);
  /// Fails with "invalid file name" when `name` holds a control character (a byte below
  /// 0x20, or 0x7f). Every name a client gives for something in the session (a file, a
  /// directory, a link, the session itself) is checked so before anything is made.
  static void checkName(const String& name);
  /// Fails with "file name contains link" when a prefix of `name` below the current track
  /// is a symbolic link.
  void checkLinks(const String& name) const;
  /// Replaces the info file with the current counters. Returns why it could not be written
  /// ("cannot write the info file <path>: <reason>"), or nothing.
  [[nodiscard]] std::optional<String> writeInfo();

  /// Whether `dir` holds an info file.
  static bool hasInfo(const File& dir);
  /// Whether `dir` is marked as a temporary session's (`Store::kTemporaryName`).
  static bool isTemporary(const File& dir);
  /// Reads the three counters of `dir`'s info file; a missing key leaves its counter.
  /// False when the file cannot be opened.
  static bool readInfo(const File& dir, int& files, int& tracks, int& sizeInKBytes);
  /// The sizeInKBytes value of `dir`'s info file (0 without the key); -1 when unreadable.
  static int readInfoSize(const File& dir);
  /// Creates `dir` (and missing parents, mode 0700) and an empty info file in it. False
  /// when the file cannot be created.
  static bool createInfoFile(const File& dir);

  /// The session ID (directory name).
  const String& id() const { return id_; }
  /// The session directory.
  const File& dir() const { return dir_; }
  /// Connection number of the connection that opened the session.
  int owner() const { return owner_; }
  int files() const { return files_; }
  int tracks() const { return tracks_; }
  int sizeInKBytes() const { return sizeInKBytes_; }
  int linkCount() const { return linkCount_; }
  /// The current track (upload target and walk cursor), or none.
  const std::optional<File>& currentTrack() const { return currentTrack_; }
  int currentTrackNo() const { return currentTrackNo_; }
  /// Path of the file being (or last) uploaded.
  const File& uploadPath() const { return uploadPath_; }

 private:
  void ensureDataTrack();
  /// Counts one entry about to be made, in the session and in the store: "session to big"
  /// when it would pass the session's limit, and the store's failures to make room.
  void countEntry();
  /// Creates every missing directory along `path`, the last component too when `withLast`,
  /// mode 0700, each counted. The part above the session directory exists.
  void makeDirectories(const String& path, bool withLast);
  /// Opens the current track with `flags` (and O_CREAT, never through a link), counting it
  /// when it is new.
  int openTrackFile(int flags);
  /// Writes the info file when a counter differs from what it records.
  void syncInfo();
  /// Before data of an upload reaches the disk: when the size passed what the info file
  /// records, records the size plus a look-ahead (at most `remaining` bytes more).
  void noteDataAhead(int64_t remaining);
  /// One read of at most `size` bytes from `in` into `buffer`, counted and written to `fd`;
  /// returns its length. "unexpected end of inStream".
  int readPiece(InputStream& in, int fd, int64_t& remaining, char* buffer, int size);
  /// Moves the rest of an upload from the socket `from` to `fd` through a pipe, in counted
  /// pieces; `moved` bytes of it were written already. False, with nothing taken, when the
  /// descriptors cannot be spliced.
  bool splicePieces(int from, int fd, int64_t& remaining, int64_t moved);

  Log& log_;
  Store& store_;
  const int owner_;
  const String id_;
  const File dir_;
  // An anonymous client's: its writes make room only from other temporary sessions.
  const bool temporary_;
  int uploadFd_ = -1;
  File uploadPath_{String("")};
  /// The open upload's name as the client gave it (in the errors of its end).
  String uploadName_;
  std::optional<File> currentTrack_;
  int currentTrackNo_ = 0;
  int files_ = 0;
  int tracks_ = 0;
  int sizeInKBytes_ = 0;
  int linkCount_ = 0;
  struct ConverterDeleter {
    void operator()(AudioToWAV* converter) const;
  };
  std::unique_ptr<AudioToWAV, ConverterDeleter> audioConverter_;
  int infoWritten_[3] = {-1, -1, -1};  // sizeInKBytes, files, tracks as last written
};

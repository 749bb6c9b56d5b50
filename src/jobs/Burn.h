// Writing a session to a disc: burnSession with its copies, the cdrecord runs (on the fly
// from mkisofs or from the writer's image file), their progress lines and failures.
#pragma once

#include <time.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/File.h"
#include "core/String.h"
#include "jobs/Catalogue.h"
#include "jobs/DiscHashes.h"
#include "jobs/IsoImage.h"
#include "jobs/Reservation.h"

class Job;
class Config;
class DriveStatus;
struct MediumInfo;

/// One burnSession of a connection. Made on the stack of the connection's thread by the
/// interpreter's command, which replies OK "cdrecord success" when `burnSession` returns.
/// Whatever happens, the writer ends up free, its image file emptied (with
/// `removeSessions`) and the connection out of the writer queue.
class Burn {
 public:
  /// How the tracks of a session reach cdrecord.
  enum class Tracks {
    kImageOnTheFly,  // the ISO image comes from mkisofs on standard input
    kImageFile,      // the ISO image was written to the writer's image file
    kAudio,          // the session's WAV tracks
    kDataTracks,     // the session's image files as they are
  };

  /// What the cdrecord argument list of a write is made from.
  struct CdrecordArgs {
    /// The configured `cdrecordArgs` and `overburnSupportArgs` words.
    String cdrecordArgs;
    String overburnArgs;
    bool overburn = false;
    bool burnProof = false;
    /// The user's laser off or the configuration's `laser` off: a simulated write.
    bool dummy = false;
    /// "gracetime=<n>" only when the configuration file (or the tool check) set it.
    std::optional<int> gracetime;
    bool closeCD = true;
    int speed = 1;
    bool dao = false;
    Tracks tracks = Tracks::kImageOnTheFly;
    /// The image size in sectors (on the fly).
    int imageSectors = 0;
    /// The writer's image file, or the paths of the session's tracks in order.
    String imageFile;
    std::vector<String> trackPaths;
  };

  /// Images smaller than this many sectors are padded up to it.
  static constexpr int kMinimumSectors = 512;
  /// Real-time priority of mkisofs while it feeds cdrecord.
  static constexpr int kMkisofsPriority = 97;

  /// The arguments after "dev=<address>", in their order: the configured words, the
  /// overburn words, "driveropts=burnproof", "-dummy", "gracetime=<n>", "-multi" unless
  /// the disc is closed, "speed=<n>", "-v", then the tracks.
  static std::vector<String> cdrecordArguments(const CdrecordArgs& args);
  /// HINT text of a capacity line: "capacity <total> <current> <free>" in kilobytes, the
  /// free space less the lead-in and lead-out a further session needs.
  static String capacityHint(const MediumInfo& medium);
  /// The writer's percent done from the megabytes written: 100 when the total is 0.
  static int percentOf(int written, int total);
  explicit Burn(Job& job);
  Burn(const Burn&) = delete;
  Burn& operator=(const Burn&) = delete;

  /// The whole command: queue for a writer, check that the boot image of a data session is
  /// there (`IsoImage::checkBootImage`), then for each copy reserve it, check that the
  /// disc is empty when asked, blank its table of contents when asked (a data session's
  /// image step runs before the blank then), make the image of a data session, write with
  /// `run_cdrecord`, verify when asked, record the job in the
  /// statistics and eject with `ejectOnDone`. Every failure of a copy's work is recorded in
  /// the statistics too, then passes on after the writer was released.
  void burnSession();
  /// One write with cdrecord; a disc that cannot take another session is written once more
  /// closed. An unidentified disc fails with "Invalid medium!".
  void run_cdrecord();
  /// One run of cdrecord (with mkisofs feeding it on the fly), reporting its progress.
  /// Fails with cdrecord's error text or "unknown cdrecord error"; with "can't make
  /// CD-image: <mkisofs's last error line>" when cdrecord took an image that ended early, or
  /// when mkisofs failed on its own (it ended while cdrecord still ran, not on SIGPIPE).
  void runCdrecordOnce();
  /// Empties the writer's image file after use (with `removeSessions`, not on the fly); once
  /// per burn, before the writer is released. A file that is there and cannot be emptied is
  /// logged: the next user of the writer would find this burn's image in it.
  void clearImageFile();

 private:
  /// What the catalogue keeps of the session's contents: its files' or tracks' hashes.
  struct Contents {
    std::vector<CatalogueFile> files;
    std::vector<CatalogueTrack> tracks;
  };
  /// With a catalogue: starts hashing the session's files or tracks beside the writing.
  void startHashing();
  /// With a catalogue: puts the copy just written (or failed while written) in it; a
  /// failure is told the client as a HINT, logged and counted, and fails nothing.
  void recordDisc();
  void writeCopy(int copy);
  void makeImage(bool forBlankDisc);
  CdrecordArgs argumentsOfThisWrite() const;
  /// Starts mkisofs for the write on the fly, with real-time priority.
  std::unique_ptr<Process> startMkisofs();

  Job& job_;
  Reservation drives_;
  time_t commandStart_;
  std::optional<File> firstTrack_;
  bool dataSession_ = false;
  std::vector<String> trackPaths_;
  /// The writer taken from the queue (the reservation forgets it when it releases).
  int writer_ = -1;
  bool imageFileCleared_ = false;

  // The catalogue's view of the burn.
  std::future<Contents> hashing_;
  std::optional<Contents> contents_;
  std::string hashingFailure_;
  /// Of the copy being written: whether its write began and ended well, whether its verify
  /// failed, and the label of its volume as it passed (or from the image file).
  bool writeBegan_ = false;
  bool written_ = false;
  bool verifyFailed_ = false;
  discHashes::VolumeLabel label_;
};

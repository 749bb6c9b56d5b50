/*
 * Turns a drive's disc into files in the output directory and reads their description back.
 * store() picks the next number, moves the image and audio tracks out of the drive, and writes a
 * text manifest last. readManifest() parses such lines into a DriveState, and unusableDiscs()
 * scans manifests for the "unusable: " mark, so the wording written by store() and the patterns
 * read by the other two have to change together.
 */
#include "OutputTray.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>

#include "AudioFile.h"
#include "Bus.h"
#include "DiscImage.h"
#include "Failure.h"
#include "Medium.h"

namespace vdrive {

// Adds one to the highest number among images, directories and manifests alike, so gaps are not
// refilled: disc-0001.iso and disc-0007.txt give 8. A directory that is missing or empty gives 1.
int OutputTray::nextNumber() const {
  int highest = 0;
  if (DIR* d = ::opendir(dir_.outDir().c_str())) {
    while (dirent* e = ::readdir(d)) {
      int n = 0;
      if (std::sscanf(e->d_name, "disc-%d", &n) == 1 && n > highest) highest = n;
    }
    ::closedir(d);
  }
  return highest + 1;
}

namespace {

void moveFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw Failure(
        format("cannot move %s to %s: %s", from.c_str(), to.c_str(), std::strerror(errno)));
  }
}

}  // namespace

// Returns the .iso path, or a directory when the disc has audio. Files are moved by rename, so the
// output directory has to be on the same file system as the drive's files, and the drive no longer
// has them afterwards.
std::string OutputTray::store(const Bus& bus, int drive, const DriveState& state) const {
  int number = nextNumber();
  std::string name = format("disc-%04d", number);
  std::string image = bus.imagePath(drive);
  bool audio = state.hasAudio();
  std::string place = dir_.outDir() + "/" + name + (audio ? "" : ".iso");
  int64_t dataEnd = 0;
  int64_t lastDataStart = -1;
  // The last session with data wins: its end sets the image's length, and its start is what gets
  // promoted.
  for (const Session& s : state.sessions) {
    if (s.hasData()) {
      dataEnd = s.end;
      lastDataStart = s.start;
    }
  }

  if (audio) makeDir(place);
  std::string iso = audio ? place + "/data.iso" : place;
  if (lastDataStart >= 0) {
    struct stat st;
    if (::stat(image.c_str(), &st) != 0) {
      DiscImage(image, true);  // a session of zeros that was never written to
    }
    moveFile(image, iso);
    DiscImage disc(iso, false);
    if (state.isIncomplete()) {
      // A writer that died did not record how far it came: the image keeps what it wrote.
      struct stat written;
      if (::fstat(disc.fd(), &written) == 0) {
        // The recorded end can still equal the session's start: with end 0 and a file of 5000
        // bytes, dataEnd becomes 3 blocks.
        dataEnd = std::max<int64_t>(dataEnd, (written.st_size + kBlock - 1) / kBlock);
      }
    }
    disc.truncate(dataEnd * kBlock);
    disc.promoteSession(lastDataStart, dataEnd);
  }
  for (const Session& s : state.sessions) {
    for (const Track& t : s.tracks) {
      if (!t.audio) continue;
      std::string from = bus.trackPath(drive, t.number);
      std::string to = place + format("/track-%02d.wav", t.number);
      struct stat st;
      if (::stat(from.c_str(), &st) == 0) {
        moveFile(from, to);
      } else {
        // A track recorded without a file still gets a WAV, made of a header alone, so the name in
        // the manifest holds.
        writeAtomically(to, AudioFile::header(0));
      }
    }
  }

  char when[64];
  time_t now = ::time(nullptr);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
  const DriveInfo& d = bus.info(drive);
  std::string text = format("disc %s\n", (name + (audio ? "/" : ".iso")).c_str());
  text += format("ejected %s\n", when);
  text += format("drive %s (%s) '%s' '%s'\n", d.address.c_str(),
                 DriveTable::deviceFile(drive).c_str(), d.vendor.c_str(), d.product.c_str());
  text += format("medium %s, %lld blocks\n", state.kind.c_str(),
                 static_cast<long long>(state.capacity));
  int n = 0;
  for (const Session& s : state.sessions) {
    text += format("session %d: blocks %lld to %lld, %s\n", ++n, static_cast<long long>(s.start),
                   static_cast<long long>(s.end), statusName(s.status));
    for (const Track& t : s.tracks) {
      text += format("  track %02d: %s, start %lld, %lld blocks, %lld bytes%s\n", t.number,
                     t.audio ? "audio" : "data", static_cast<long long>(t.start),
                     static_cast<long long>(t.blocks), static_cast<long long>(t.bytes),
                     t.audio ? format(" (track-%02d.wav)", t.number).c_str() : "");
    }
    if (s.buffer) text += "  buffer: " + s.buffer->text() + "\n";
  }
  std::string unusable = state.unusable();
  if (!unusable.empty()) text += "unusable: " + unusable + "\n";
  // Written last, so a new manifest appears only once the disc's files are in place.
  writeAtomically(dir_.outDir() + "/" + name + ".txt", text);
  return place;
}

std::vector<std::string> OutputTray::unusableDiscs() const {
  std::vector<std::string> found;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir_.outDir().c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (startsWith(n, "disc-") && n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0)
        names.push_back(n);
    }
    ::closedir(d);
  }
  // readdir gives no particular order; the zero-padded numbers sort in disc order up to 9999.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string text;
    if (!readText(dir_.outDir() + "/" + n, text)) continue;
    std::istringstream in(text);
    std::string line, disc = n.substr(0, n.size() - 4);
    while (std::getline(in, line)) {
      // The "disc " line replaces the name taken from the file, adding the .iso or slash. store()
      // writes it first, so it is known before an "unusable: " line comes.
      if (startsWith(line, "disc ")) disc = line.substr(5);
      if (startsWith(line, "unusable: ")) found.push_back(disc + " " + line);
    }
  }
  return found;
}

// Lines of other kinds, such as "ejected" or "drive", are skipped. Tracks and buffer records
// attach to the latest session, so the order of lines matters.
DriveState OutputTray::readManifest(const std::string& path) {
  std::string text;
  if (!readText(path, text)) throw Failure("cannot read " + path);
  DriveState state;
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  // lineNo 0 stands for an error of the whole file and drops the line number from the message.
  auto bad = [&](const std::string& what) {
    if (lineNo == 0)
      return Failure(format("malformed manifest %s: %s", path.c_str(), what.c_str()));
    return Failure(
        format("malformed manifest %s, line %d: %s", path.c_str(), lineNo, what.c_str()));
  };
  while (std::getline(in, line)) {
    ++lineNo;
    char word[32] = "";
    long long a = 0, b = 0, c = 0;
    int number = 0;
    int used = 0;
    if (startsWith(line, "medium ")) {
      // %n is not counted in the result and leaves `used` at 0 when " blocks" doesn't match, so
      // comparing it with the line's length rejects both a missing and an extra tail. %31[^,]
      // leaves room in `word` for the terminator.
      if (std::sscanf(line.c_str(), "medium %31[^,], %lld blocks%n", word, &a, &used) != 2 ||
          used != static_cast<int>(line.size()) || !findKind(word) || a <= 0) {
        throw bad("expected \"medium KIND, N blocks\"");
      }
      state.kind = word;
      state.capacity = a;
    } else if (startsWith(line, "session ")) {
      Session s;
      // Sessions are numbered from 1 without gaps and must not overlap; unused blocks between them
      // and an empty session (START equal to END) are accepted.
      if (std::sscanf(line.c_str(), "session %d: blocks %lld to %lld, %31s%n", &number, &a, &b,
                      word, &used) != 4 ||
          used != static_cast<int>(line.size()) ||
          number != static_cast<int>(state.sessions.size()) + 1 || b < a ||
          (!state.sessions.empty() && a < state.sessions.back().end)) {
        throw bad("expected \"session N: blocks START to END, STATUS\" after the one before");
      }
      if (!statusNamed(word, s.status)) throw bad("a session is open, closed or incomplete");
      if (!state.sessions.empty() && state.sessions.back().status != Session::Status::open) {
        throw bad("a session after a closed or incomplete one");
      }
      s.start = a;
      s.end = b;
      state.sessions.push_back(s);
    } else if (startsWith(line, "  track ")) {
      Track t;
      if (state.sessions.empty()) throw bad("a track before any session");
      // The length isn't compared here, because store() adds the WAV name after the bytes of an
      // audio track.
      if (std::sscanf(line.c_str(), "  track %d: %31[^,], start %lld, %lld blocks, %lld bytes%n",
                      &number, word, &a, &b, &c, &used) != 5 ||
          number < 1 || number > 99 || a < 0 || b < 0 || c < 0) {
        throw bad("expected \"track NN: data|audio, start S, N blocks, B bytes\"");
      }
      std::string type = word;
      if (type != "data" && type != "audio") throw bad("a track is data or audio");
      t.number = number;
      t.audio = type == "audio";
      t.start = a;
      t.blocks = b;
      t.bytes = c;
      state.sessions.back().tracks.push_back(t);
    } else if (startsWith(line, "  buffer: ")) {
      BufferRecord record;
      if (state.sessions.empty()) throw bad("a buffer record before any session");
      if (!BufferRecord::parse(line.substr(10), record)) {
        throw bad("expected \"buffer: underruns N, BURN-Free on|off, ...\"");
      }
      state.sessions.back().buffer = record;
    }
  }
  lineNo = 0;
  if (state.kind.empty()) throw bad("no medium line");
  if (state.sessions.empty()) throw bad("no session line");
  // Checked after the loop, since the medium line may come after the sessions. The last end is
  // enough, as the ends never decrease.
  if (!state.sessions.empty() && state.sessions.back().end > state.capacity) {
    throw bad("the sessions end beyond the medium");
  }
  return state;
}

}  // namespace vdrive

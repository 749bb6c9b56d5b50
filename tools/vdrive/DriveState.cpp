/*
 * Answers questions about a drive's disc from its list of sessions and carries the whole state to
 * and from a text file with one entry per line. The last session decides most answers: whether the
 * disc is closed or incomplete, and where the next write begins. `save` writes each session
 * followed by its tracks and buffer record, and `load` attaches those lines to the session read
 * last, so their order in the file matters. A bad entry makes `load` throw, so no half-read state
 * is returned.
 */
#include "DriveState.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "Failure.h"
#include "Medium.h"
#include "StateDir.h"

namespace vdrive {

bool Session::hasData() const {
  for (const Track& t : tracks) {
    if (!t.audio) return true;
  }
  return false;
}

bool Session::hasAudio() const {
  for (const Track& t : tracks) {
    if (t.audio) return true;
  }
  return false;
}

const char* statusName(Session::Status status) {
  switch (status) {
    case Session::Status::open:
      return "open";
    case Session::Status::closed:
      return "closed";
    case Session::Status::incomplete:
      return "incomplete";
  }
  return "?";
}

bool statusNamed(const std::string& name, Session::Status& status) {
  for (Session::Status s :
       {Session::Status::open, Session::Status::closed, Session::Status::incomplete}) {
    if (name == statusName(s)) {
      status = s;
      return true;
    }
  }
  return false;
}

bool DriveState::isClosed() const {
  return !sessions.empty() && sessions.back().status == Session::Status::closed;
}

bool DriveState::isIncomplete() const {
  return !sessions.empty() && sessions.back().status == Session::Status::incomplete;
}

bool DriveState::hasAudio() const {
  for (const Session& s : sessions) {
    if (s.hasAudio()) return true;
  }
  return false;
}

std::string DriveState::unusable() const {
  if (!isIncomplete()) return "";
  return format("the write of session %zu failed before its end", sessions.size());
}

// Leaves `writerPid` and `faults` alone, so a fault set for the drive still applies with the new
// disc. A kind that findKind does not know gets capacity 0.
void DriveState::insertBlank(const std::string& k) {
  kind = k;
  placed = false;
  const MediumKind* info = findKind(k);
  capacity = info ? info->capacity : 0;
  formatted = false;
  sessions.clear();
  trayOpen = false;
}

void DriveState::removeMedium() {
  kind.clear();
  capacity = 0;
  formatted = false;
  placed = false;
  sessions.clear();
}

int64_t DriveState::nextWritable() const {
  if (sessions.empty()) return 0;
  const MediumKind* info = findKind(kind);
  int64_t end = sessions.back().end;
  // Rounds up to a multiple of 16 blocks of 2048 bytes: an end of 1000 gives 1008, and 1008 stays
  // as it is. On a CD an end of 20000 gives 31400 after the first session and 26900 after a later
  // one.
  if (info && info->dvd) return (end + 15) / 16 * 16;
  // A CD's first session takes 6750 blocks of lead-out and 4500 of lead-in plus the 150 of the
  // next pregap; later sessions have a shorter lead-out.
  return end + (sessions.size() == 1 ? 11400 : 6900);
}

// Numbering runs on across sessions. The last track listed decides, not the highest number, so
// tracks must be kept in rising order; a session without tracks changes nothing.
int DriveState::nextTrackNumber() const {
  int number = 1;
  for (const Session& s : sessions) {
    for (const Track& t : s.tracks) number = t.number + 1;
  }
  return number;
}

// Signal 0 sends nothing and just probes whether the process exists; EPERM means that it does but
// may not be signalled by this one. Pids of 0 or less are ruled out first, since kill would take
// them as process groups, and a writer does not find its own drive busy.
bool DriveState::busy() const {
  if (writerPid <= 0 || writerPid == ::getpid()) return false;
  return ::kill(writerPid, 0) == 0 || errno == EPERM;
}

std::optional<Fault> DriveState::fire(const std::string& name) {
  for (size_t i = 0; i < faults.size(); ++i) {
    if (faults[i].name == name) {
      // Copied before the count drops, because the erase destroys the entry. A fault with count 2
      // fires twice and is gone after the second time.
      Fault fired = faults[i];
      if (--faults[i].count <= 0) faults.erase(faults.begin() + i);
      return fired;
    }
  }
  return std::nullopt;
}

// Looks without using up a firing. The pointer goes into `faults`, so it must not be kept across a
// change to that vector, such as a call of `fire`.
const Fault* DriveState::fault(const std::string& name) const {
  for (const Fault& f : faults) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace {

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> result;
  std::istringstream in(line);
  std::string w;
  while (in >> w) result.push_back(w);
  return result;
}

long long number(const std::string& text, const std::string& what) {
  long long value;
  if (!parseNumber(text, value) || value < 0) throw Failure(what + " is not a number");
  return value;
}

}  // namespace

DriveState DriveState::load(const std::string& path) {
  DriveState state;
  std::string text;
  if (!readText(path, text)) return state;
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  try {
    while (std::getline(in, line)) {
      ++lineNo;
      std::vector<std::string> w = words(line);
      if (w.empty() || w[0][0] == '#') continue;
      const std::string& key = w[0];
      // `n` counts the key itself, so need(3) asks for two values. It has to run before w[1] and
      // the words after it are read.
      auto need = [&](size_t n) {
        if (w.size() < n) throw Failure(key + " needs " + std::to_string(n - 1) + " values");
      };
      if (key == "tray") {
        need(2);
        if (w[1] != "open" && w[1] != "closed") throw Failure("tray is open or closed");
        state.trayOpen = w[1] == "open";
      } else if (key == "medium") {
        need(3);
        if (!findKind(w[1])) throw Failure("unknown medium kind " + w[1]);
        state.kind = w[1];
        state.capacity = number(w[2], "the capacity");
      } else if (key == "formatted") {
        need(2);
        state.formatted = w[1] == "yes";
      } else if (key == "placed") {
        need(2);
        state.placed = w[1] == "yes";
      } else if (key == "writer") {
        need(2);
        state.writerPid = static_cast<int>(number(w[1], "the writer's pid"));
      } else if (key == "session") {
        need(4);
        Session s;
        s.start = number(w[1], "the session start");
        s.end = number(w[2], "the session end");
        if (!statusNamed(w[3], s.status)) throw Failure("a session is open, closed or incomplete");
        if (s.end < s.start) throw Failure("the session ends before it starts");
        state.sessions.push_back(s);
      } else if (key == "track") {
        need(6);
        if (state.sessions.empty()) throw Failure("a track before any session");
        Track t;
        t.number = static_cast<int>(number(w[1], "the track number"));
        t.start = number(w[2], "the track start");
        t.blocks = number(w[3], "the track length");
        if (w[4] != "data" && w[4] != "audio") throw Failure("a track is data or audio");
        t.audio = w[4] == "audio";
        t.bytes = number(w[5], "the track's bytes");
        if (t.number < 1 || t.number > 99) throw Failure("track numbers run from 1 to 99");
        state.sessions.back().tracks.push_back(t);
      } else if (key == "buffer") {
        if (state.sessions.empty()) throw Failure("a buffer record before any session");
        BufferRecord record;
        // The record has blanks of its own, so it is cut from the raw line, past the keyword and
        // one separator, rather than put together from `w`.
        if (!BufferRecord::parse(line.substr(line.find("buffer") + 7), record)) {
          throw Failure("a buffer record reads \"buffer underruns N, ...\"");
        }
        state.sessions.back().buffer = record;
      } else if (key == "fault") {
        need(3);
        Fault f;
        f.name = w[1];
        f.count = static_cast<int>(number(w[2], "the fault count"));
        f.args.assign(w.begin() + 3, w.end());
        state.faults.push_back(f);
      } else {
        throw Failure("unknown entry " + key);
      }
    }
    // Checked after the loop, so the medium line may stand before or after the sessions.
    if (!state.sessions.empty() && state.kind.empty()) throw Failure("sessions without a medium");
  } catch (const Failure& failure) {
    // The checks above know neither the file nor the line, so both are added here. For the check
    // after the loop the number is that of the last line read.
    throw Failure(format("malformed state file %s, line %d: %s", path.c_str(), lineNo,
                         failure.message.c_str()));
  }
  return state;
}

// Lines for `formatted`, `placed` and the writer are left out when they hold the defaults that
// `load` starts from, so a missing line reads back as the same value.
void DriveState::save(const std::string& path) const {
  std::string text = format("tray %s\n", trayOpen ? "open" : "closed");
  if (hasMedium()) {
    text += format("medium %s %lld\n", kind.c_str(), static_cast<long long>(capacity));
    if (formatted) text += "formatted yes\n";
    if (placed) text += "placed yes\n";
  }
  if (writerPid > 0) text += format("writer %d\n", writerPid);
  for (const Session& s : sessions) {
    text += format("session %lld %lld %s\n", static_cast<long long>(s.start),
                   static_cast<long long>(s.end), statusName(s.status));
    for (const Track& t : s.tracks) {
      text += format("track %d %lld %lld %s %lld\n", t.number, static_cast<long long>(t.start),
                     static_cast<long long>(t.blocks), t.audio ? "audio" : "data",
                     static_cast<long long>(t.bytes));
    }
    if (s.buffer) text += "buffer " + s.buffer->text() + "\n";
  }
  for (const Fault& f : faults) {
    text += format("fault %s %d", f.name.c_str(), f.count);
    for (const std::string& a : f.args) text += " " + a;
    text += "\n";
  }
  writeAtomically(path, text);
}

}  // namespace vdrive

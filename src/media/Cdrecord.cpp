/*
 * Interprets the output of a cdrecord child line by line. Each line read goes through a chain of
 * text rules in which the first match wins, and the matches fill the connection's medium record, a
 * sense table indexed by SCSI opcode and the megabyte counters. Some rules only remember a value
 * that a later line needs, so lines must be interpreted in the order they arrive. Other rules
 * throw, and that exception leaves through the read call. After a failed run, the collected state
 * is turned into the error reported to the caller.
 */
#include "media/Cdrecord.h"

#include <cstdio>
#include <cstring>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Hints.h"
#include "media/MediumInfo.h"

namespace {

bool startsWith(const char* line, const char* prefix) {
  return std::strncmp(line, prefix, std::strlen(prefix)) == 0;
}

bool contains(const char* line, const char* text) { return std::strstr(line, text) != nullptr; }

String writerAddress(const Config& config, int writerNo) {
  std::vector<String> writers = config.writers();
  if (writerNo < 0 || writerNo >= static_cast<int>(writers.size())) {
    throw Exception("no writer %d configured", writerNo);
  }
  return writers[static_cast<size_t>(writerNo)];
}

}  // namespace

String Cdrecord::configuredProgram(const Config& config) {
  String path = config.cdrecordPath();
  const std::string_view suffix = "-dummy";
  const std::string_view text = path.view();
  // The size test comes first because the subtraction in `substr` would wrap around for a path
  // shorter than the suffix. A path that already ends in "-dummy" is kept, so the suffix is never
  // doubled.
  const bool dummy =
      text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
  if (config.simulation() && !dummy) path = emptyString + path + "-dummy";
  return path;
}

// Both helpers run before the delegated constructor, so a bad writer number throws before any
// `Process` is built.
Cdrecord::Cdrecord(Log& log, const Config& config, int writerNo, MediumInfo* medium)
    : Cdrecord(log, configuredProgram(config).c_str(), writerAddress(config, writerNo), medium) {}

Cdrecord::Cdrecord(Log& log, const char* program, const String& device, MediumInfo* medium)
    : Process(log, program), medium_(medium) {
  addArg("dev=%s", device.c_str());
}

const char* Cdrecord::readLine(int timeoutSeconds) {
  const char* line = Process::readLine(timeoutSeconds);
  if (line != nullptr) interpret(line);
  return line;
}

void Cdrecord::interpret(const char* line) {
  // Progress describes the latest line only, so it is reset even when no rule matches or a rule
  // throws.
  progressKind_ = kNoProgress;
  int a = 0;
  int b = 0;
  int c = 0;
  unsigned x = 0;
  unsigned y = 0;

  if (std::sscanf(line, "Blocks total: %d Blocks current: %d Blocks remaining: %d", &a, &b, &c) ==
      3) {
    if (medium_ != nullptr) {
      medium_->blocksTotal = a;
      medium_->blocksCurrent = b;
      medium_->blocksRemaining = c;
    }
    progressKind_ = kCapacity;
  } else if (contains(line, "Cannot read first writable address")) {
    throw Exception(ErrorKind::DiscClosed, "can't read first writable address");
  } else if (std::sscanf(line, "CDB: %x", &x) == 1) {
    // `%x` stops at the first blank, so only the opcode is taken: "CDB:  2A 00 00" gives 0x2A,
    // entry 42.
    currentOpcode_ = static_cast<int>(x);
    // A new command clears the old failure of its opcode, and the key goes from -1 (never seen) to
    // 0. The clean count is carried over because it spans the whole run.
    if (x < kOpcodes) sense_[x] = Sense{0, 0, 0, std::nullopt, sense_[x].cleanFinishes};
  } else if (startsWith(line, "cmd finished")) {
    if (currentOpcode_ >= 0 && currentOpcode_ < kOpcodes) {
      Sense& s = sense_[static_cast<size_t>(currentOpcode_)];
      // Sense lines that arrived since the CDB line have made these values non-zero, so such a
      // command is not counted as clean.
      if (s.key == 0 && s.code == 0 && s.qual == 0) ++s.cleanFinishes;
    }
  } else if (std::sscanf(line, "Current Secsize: %d", &a) == 1) {
    if (medium_ != nullptr) medium_->secSize = a;
  } else if (contains(line, "Is erasable")) {
    if (medium_ != nullptr) medium_->erasable = 1;
  } else if (contains(line, "Is not erasable")) {
    if (medium_ != nullptr) medium_->erasable = 0;
  } else if (contains(line, "Last chance to quit")) {
    if (blanking_) return;
    if (mayNotFit_) {
      terminate();
      throw Exception("may not fit");
    }
    // Relies on earlier lines: the capacity line set `blocksRemaining` and the speed line set
    // `singleSession`. Exactly 11249 remaining blocks still stops a multi-session write.
    if (medium_ != nullptr && medium_->singleSession == 0 && medium_->blocksRemaining <= 11249) {
      terminate();
      throw Exception(ErrorKind::MustCloseDisc, "restartWithoutMulti");
    }
  } else if (std::sscanf(line, "Manuf. index: %d", &a) == 1) {
    if (medium_ != nullptr) medium_->manufIndex = a;
  } else if (contains(line, "may not fit on current disk")) {
    // Only noted here; the run is stopped at "Last chance to quit".
    mayNotFit_ = !overburnAllowed_;
  } else if (contains(line, "Re-load disk and hit <CR>")) {
    throw Exception("Hardware error. Try again!");
  } else if (std::sscanf(line, "Sense Code: %x Qual %x", &x, &y) == 2) {
    // The key was held back from the preceding "Sense Key" line, as only this line completes the
    // triple that is stored under the current opcode.
    pendingCode_ = static_cast<int>(x);
    pendingQual_ = static_cast<int>(y);
    if (currentOpcode_ >= 0 && currentOpcode_ < kOpcodes) {
      if (firstFailedOpcode_ < 0) firstFailedOpcode_ = currentOpcode_;
      lastFailedOpcode_ = currentOpcode_;
      Sense& s = sense_[static_cast<size_t>(currentOpcode_)];
      s.key = pendingKey_;
      s.code = pendingCode_;
      s.qual = pendingQual_;
      const char* open = std::strchr(line, '(');
      const char* close = std::strchr(line, ')');
      // Takes the text between the first "(" and the first ")", cut to `kDescriptionSize`; without
      // such a pair the earlier description stays.
      if (open != nullptr && close != nullptr && open < close) {
        size_t length = static_cast<size_t>(close - open - 1);
        if (length > static_cast<size_t>(kDescriptionSize)) length = kDescriptionSize;
        s.description = String(std::string_view(open + 1, length));
      }
    }
  } else if (std::sscanf(line, "Sense Key: %x", &x) == 1) {
    pendingKey_ = static_cast<int>(x);
  } else if (std::sscanf(line, "Starting to write CD/DVD at speed %d", &a) == 1) {
    if (medium_ != nullptr) {
      medium_->writeSpeed = a == 0 ? 1 : a;
      if (contains(line, "multi session")) {
        medium_->singleSession = 0;
      } else if (contains(line, "single session")) {
        medium_->singleSession = 1;
      }
    }
  } else if (std::sscanf(line, "Track %d: audio %d", &a, &b) == 2 ||
             std::sscanf(line, "Track %d: data %d", &a, &b) == 2) {
    totalMB_ += b;
  } else if (const std::optional<CdrecordTrackLine> track = parseCdrecordTrackLine(line)) {
    progressKind_ = kTrackProgress;
    fifo_ = track->fifo.value_or(100);
    // With tracks of 50 and 30 MB, "50 of 50" moves 50 to `finishedMB_` and zeroes `currentMB_`;
    // "10 of 30" then makes `getMB` report 60 written.
    if (track->writtenMB != track->trackMB) {
      currentMB_ = track->writtenMB;
    } else {
      // A finished track's line can come more than once; its megabytes count once.
      if (track->track != lastFinishedTrack_) finishedMB_ += track->writtenMB;
      lastFinishedTrack_ = track->track;
      currentMB_ = 0;
    }
  } else if (contains(line, "Trying to use high speed medium on low speed writer.")) {
    throw Exception("Trying to use high speed medium on low speed writer.");
  }
}

// The sense description is the most specific cause and so comes first. If a later CDB line of the
// same opcode cleared it, the following rules decide.
std::optional<String> Cdrecord::errorText() const {
  if (firstFailedOpcode_ >= 0 && firstFailedOpcode_ < kOpcodes &&
      sense_[static_cast<size_t>(firstFailedOpcode_)].description) {
    return sense_[static_cast<size_t>(firstFailedOpcode_)].description;
  }
  if (mayNotFit_) return String("may not fit");
  if (medium_ != nullptr && medium_->manufIndex == -1) return String("perhaps a DVD+RW");
  return std::nullopt;
}

Exception Cdrecord::failure(const String& fallback) const {
  std::optional<String> text = errorText();
  if (!text) return Exception(fallback);
  // Repeats the precedence of `errorText`, so that `WrongMedium` is used only when the text really
  // came from the `manufIndex` rule.
  const bool unidentified = firstFailedOpcode_ < 0 || firstFailedOpcode_ >= kOpcodes ||
                            !sense_[static_cast<size_t>(firstFailedOpcode_)].description;
  if (unidentified && !mayNotFit_ && medium_ != nullptr && medium_->manufIndex == -1) {
    return Exception(ErrorKind::WrongMedium, *text);
  }
  return Exception(*text);
}

void Cdrecord::getMB(int& written, int& total) const {
  written = finishedMB_ + currentMB_;
  total = totalMB_;
}

// The one range check behind the sense getters: nullptr becomes -1, or no description, in each of
// them.
const Cdrecord::Sense* Cdrecord::entry(int opcode) const {
  if (opcode < 0 || opcode >= kOpcodes) return nullptr;
  return &sense_[static_cast<size_t>(opcode)];
}

int Cdrecord::senseKey(int opcode) const { return entry(opcode) ? entry(opcode)->key : -1; }
int Cdrecord::senseCode(int opcode) const { return entry(opcode) ? entry(opcode)->code : -1; }
int Cdrecord::senseQual(int opcode) const { return entry(opcode) ? entry(opcode)->qual : -1; }
int Cdrecord::cleanFinishes(int opcode) const {
  return entry(opcode) ? entry(opcode)->cleanFinishes : -1;
}
std::optional<String> Cdrecord::senseDescription(int opcode) const {
  return entry(opcode) ? entry(opcode)->description : std::nullopt;
}

/*
 * Turns one output line at a time into an Effect: a failure text, hints to send, a new writer
 * percentage, or nothing for a line it does not know. The state between lines is the progress base
 * and the block counts in the medium record, so lines must arrive in the order the tool printed
 * them. The constructor marks the disc as wholly free, growisofsLine and blankLine lower the
 * counts, and capacityHint reports what they left, in kilobytes.
 */
#include "media/GrowisofsProgress.h"


#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/Exception.h"
#include "core/Hints.h"
#include "core/Log.h"
#include "media/MediumInfo.h"
#include "media/ToolNumbers.h"

namespace {

bool startsWith(const char* line, const char* prefix) {
  return std::strncmp(line, prefix, std::strlen(prefix)) == 0;
}

bool contains(const char* line, const char* part) { return std::strstr(line, part) != nullptr; }

constexpr const char* kNotADVD = "disc is not a DVD";

}  // namespace

GrowisofsProgress::GrowisofsProgress(Log& log, MediumInfo& medium, const String& device)
    : log_(log), medium_(medium), device_(device) {
  medium_.blocksTotal = kDVDBlocks;
  medium_.blocksCurrent = kDVDBlocks;
  // Nothing is written yet: a dry run, or a run that fails before its first progress line,
  // must not count as a full disc.
  medium_.blocksRemaining = kDVDBlocks;
}

// A line without two numbers, or with a total of 0, leaves the effect and the counts alone, so
// callers may pass every line.
void GrowisofsProgress::byteProgress(const char* line, Effect& effect) {
  long long done = 0;
  long long total = 0;
  if (std::sscanf(line, "%lld/%lld", &done, &total) != 2 || total <= 0) return;
  // Bytes: within 2^30 extents of 2048 bytes.
  done = toolCount(done / 2048) * 2048;
  total = std::max(toolCount(total / 2048) * 2048, 1LL);
  // Both sides are in kilobytes: 1175093248/4700372992 gives 114755200 / 4590208 = 25 percent, and
  // on an empty disc 2295104 - 573776 = 1721328 blocks remain.
  long long percent = (done / 1024 * 100) / (total / 1024 > 0 ? total / 1024 : 1);
  effect.hints.push_back(hints::percentDone(static_cast<double>(percent)));
  effect.writerPercent = static_cast<int>(percent);
  // What is written so far, so that a run that fails half-way counts what reached the disc.
  medium_.blocksRemaining = static_cast<int32_t>(std::max<long long>(medium_.blocksCurrent - done / 2048, 0));
}

GrowisofsProgress::Effect GrowisofsProgress::growisofsLine(const char* line) {
  Effect effect;
  if (startsWith(line, ":-( unable to open64(")) {
    effect.failure = emptyString + "unable to open " + device_;
    effect.failureKind = ErrorKind::DeviceUnavailable;
    return effect;
  }
  if (contains(line, "media is not recognized as recordable DVD")) {
    effect.failure = String(kNotADVD);
    effect.failureKind = ErrorKind::WrongMedium;
    return effect;
  }
  // The drive's refusals: a sense key, a block out of range, a write that failed at a block.
  if (startsWith(line, ":-[ SENSE KEY=") || startsWith(line, ":-[ LBA=") ||
      startsWith(line, ":-[ WRITE@LBA=")) {
    // The tool's own line becomes the failure text, and the kind stays Other.
    effect.failure = String(line);
    return effect;
  }
  int last = 0;
  int next = 0;
  // growisofs names the mkisofs it runs; Debian's runs it as genisoimage.
  if (std::sscanf(line, "Executing 'mkisofs -C %d,%d", &last, &next) == 2 ||
      std::sscanf(line, "Executing 'genisoimage -C %d,%d", &last, &next) == 2) {
    next = static_cast<int>(toolCount(next));
    // The second number of -C is where the new session starts, so what lies before it is used:
    // 512000 leaves 1783104 blocks and logs 1000 MB.
    medium_.blocksCurrent = medium_.blocksTotal - next;
    medium_.blocksRemaining = medium_.blocksCurrent;
    // A negative base makes the next percentage the new base; while it is 0, percentages pass
    // through unscaled.
    base_ = -1;
    log_.log(2, emptyString + (next / 512) + " MB already in use");
  }
  // A byte-count line also starts with a digit, but its first number ends at the slash, so no
  // branch below reports it again.
  byteProgress(line, effect);

  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return effect;
  char* end = nullptr;
  const long n = static_cast<long>(toolCount(std::strtoll(p, &end, 10)));
  // Must be tested before the plain blank below, which would match this text too.
  if (startsWith(end, " extents written")) {
    effect.hints.push_back(hints::wholePercentDone(100));
    medium_.imageSizeInKBytes = static_cast<int32_t>(2 * n);
    medium_.blocksRemaining = static_cast<int32_t>(medium_.blocksTotal - n);
    log_.log(2, emptyString + "mkisofs extentsWritten = " + static_cast<int>(2 * n / 1024) + " MB");
  } else if (*end == ' ') {
    effect.hints.push_back(hints::kbytesWritten(2 * n));
  } else if (*end == '.') {
    float v = 0;
    if (std::sscanf(line, "%f", &v) == 1) {
      v = toolPercent(v);
      if (base_ < 0) base_ = v;
      // With a base of 40, a printed 40 becomes 0 and 70 becomes 30 * 100 / 60 = 50. A base of 100
      // is left unscaled, as it would divide by zero.
      if (base_ < 100) v = (v - base_) * 100 / (100 - base_);
      effect.hints.push_back(hints::percentDone(v));
      effect.writerPercent = static_cast<int>(v);
    }
  }
  return effect;
}

// Sets no failure, whatever the line says.
GrowisofsProgress::Effect GrowisofsProgress::blankLine(const char* line) {
  Effect effect;
  byteProgress(line, effect);
  return effect;
}

// Needs no object, since formatting changes neither the block counts nor the base.
GrowisofsProgress::Effect GrowisofsProgress::formatLine(const char* line) {
  Effect effect;
  if (contains(line, "mounted media doesn't appear to be DVD")) {
    effect.failure = String(kNotADVD);
    effect.failureKind = ErrorKind::WrongMedium;
    return effect;
  }
  float v = 0;
  if (std::sscanf(line, "* formatting %f", &v) == 1) {
    v = toolPercent(v);
    effect.hints.push_back(hints::percentDone(v));
    effect.writerPercent = static_cast<int>(v);
  }
  return effect;
}

String GrowisofsProgress::capacityHint() const {
  log_.log(4, emptyString + "blocks0 = " + medium_.blocksTotal + ", blocks1 = " +
                  medium_.blocksCurrent + ", blocks2 = " + medium_.blocksRemaining);
  // A block is 2 KB, hence the doubling: an untouched disc reports 4590208 three times.
  return hints::capacity(2 * medium_.blocksTotal, 2 * medium_.blocksCurrent,
                         2 * medium_.blocksRemaining);
}

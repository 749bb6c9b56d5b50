/*
 * Keeps the bus settings as lines of a name and a value. Loading starts from the defaults and
 * passes each line through set(), so the file is held to the same checks as any other caller's
 * values. A later line for the same name overrides an earlier one. Saving writes all six settings
 * from memory, so comments and blank lines that loading skipped are not carried over.
 */
#include "Settings.h"

#include <cstdlib>

#include "Failure.h"
#include "Medium.h"

namespace vdrive {

// Each branch checks before it assigns, so a rejected value leaves the setting as it was.
void Settings::set(const std::string& name, const std::string& value) {
  if (name == "autoload") {
    if (value != "on" && value != "off") throw Failure("autoload takes on or off", 2);
    autoload = value == "on";
  } else if (name == "pace") {
    char* end = nullptr;
    double v = std::strtod(value.c_str(), &end);
    // strtod stops at the first character it cannot use, so "2x" fails on *end. The form !(v >= 0)
    // also refuses NaN, which v < 0 would let through, and infinity fails the upper bound.
    if (value.empty() || *end != '\0' || !(v >= 0) || v > 1000) {
      throw Failure("pace takes a number from 0 (no waiting) to 1000", 2);
    }
    pace = v;
  } else if (name == "medium") {
    if (!findKind(value)) throw Failure("medium takes CD-R, CD-RW, DVD+R or DVD+RW", 2);
    medium = value;
  } else if (name == "burnfree") {
    if (value != "on" && value != "off") throw Failure("burnfree takes on or off", 2);
    burnfree = value == "on";
  } else if (name == "buffer" || name == "fifo") {
    long long kb;
    // The upper bound also keeps the later cast to int from overflowing.
    if (!parseNumber(value, kb) || kb < (name == "buffer" ? 1 : 0) || kb > 1048576) {
      throw Failure(name == "buffer" ? "buffer takes the drive buffer's size in KB, 1 to 1048576"
                                     : "fifo takes the fifo's size in KB, 0 to 1048576",
                    2);
    }
    (name == "buffer" ? bufferKB : fifoKB) = static_cast<int>(kb);
  } else {
    throw Failure("unknown setting " + name + " (autoload, pace, medium, burnfree, buffer, fifo)",
                  2);
  }
}

Settings Settings::load(const StateDir& dir) {
  Settings settings;
  std::string path = dir.file("settings");
  std::string text;
  if (!readText(path, text)) return settings;
  size_t start = 0;
  int lineNo = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline ends at the end of the text; start then passes the size and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line(trim(std::string_view(text).substr(start, end - start)));
    start = end + 1;
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    size_t blank = line.find(' ');
    std::string name = line.substr(0, blank);
    // "pace 0.5" splits at index 4 into "pace" and "0.5"; a name alone gets an empty value, which
    // set() refuses.
    std::string value =
        blank == std::string::npos ? "" : std::string(trim(std::string_view(line).substr(blank)));
    try {
      settings.set(name, value);
    } catch (const Failure& failure) {
      throw Failure(format("malformed settings file %s, line %d: %s", path.c_str(), lineNo,
                           failure.message.c_str()));
    }
  }
  return settings;
}

void Settings::save(const StateDir& dir) const {
  writeAtomically(dir.file("settings"),
                  format("autoload %s\npace %g\nmedium %s\nburnfree %s\nbuffer %d\nfifo %d\n",
                         autoload ? "on" : "off", pace, medium.c_str(), burnfree ? "on" : "off",
                         bufferKB, fifoKB));
}

}  // namespace vdrive

// A scripted cdrecord for the tests of the drive code: the test prepares its answers in a
// directory and reads back the argument lists it was called with (support/scripted-cdrecord).
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "support/TempDir.h"

class ScriptedCdrecord {
 public:
  /// The script; it finds its directory in the environment variable SCRIPTED_CDRECORD.
  static constexpr const char* kScript = KILN_SCRIPTED_CDRECORD;

  /// The directory of the answers and the call record.
  const std::string& dir() const { return dir_.path(); }
  /// "SCRIPTED_CDRECORD=<dir>" for a child's environment.
  std::string environment() const { return "SCRIPTED_CDRECORD=" + dir(); }

  /// Makes the `n`-th call (0: every call without a numbered answer) of `action` ("inq",
  /// "eject", "load", "toc", "atip", "msinfo", "blank") print `text` and exit with `rc`.
  void answer(const std::string& action, const std::string& text, int rc = 0, int n = 0) const {
    std::string name = dir_ / (n > 0 ? action + "." + std::to_string(n) : action);
    writeFile(name, text);
    writeFile(name + ".rc", std::to_string(rc) + "\n");
  }
  /// Makes every call of `action` take `seconds` (a decimal) after its output.
  void delay(const std::string& action, const std::string& seconds) const {
    writeFile(dir_ / (action + ".sleep"), seconds + "\n");
  }
  /// The argument lists of every call so far, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(dir_ / "calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  /// How many calls had the argument `flag`.
  int callsOf(const std::string& flag) const {
    int n = 0;
    for (const std::string& call : calls()) {
      if ((" " + call + " ").find(" " + flag + " ") != std::string::npos) ++n;
    }
    return n;
  }

  /// TEST UNIT READY (through "-inq -V") that finds a disc.
  static constexpr const char* kDiscPresent =
      "Executing 'test unit ready' command on Bus 0 Target 0, Lun 0 timeout 40s\n"
      "CDB:  00 00 00 00 00 00\n"
      "cmd finished after 0.001s timeout 40s\n";
  /// ... that finds an empty closed tray.
  static constexpr const char* kTrayClosedEmpty =
      "Executing 'test unit ready' command on Bus 0 Target 0, Lun 0 timeout 40s\n"
      "CDB:  00 00 00 00 00 00\n"
      "status: 0x2 (CHECK CONDITION)\n"
      "Sense Key: 0x2 Not Ready, Segment 0\n"
      "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0\n"
      "cmd finished after 0.001s timeout 40s\n";
  /// ... while the drive is becoming ready.
  static constexpr const char* kBecomingReady =
      "CDB:  00 00 00 00 00 00\n"
      "Sense Key: 0x2 Not Ready, Segment 0\n"
      "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0\n"
      "cmd finished after 0.001s timeout 40s\n";

 private:
  TempDir dir_;
};

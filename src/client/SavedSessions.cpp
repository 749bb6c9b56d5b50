/*
 * Checks a session's name against the spool's limits, carries burn options into and out of a saved
 * session, and words its size and date. `optionsToRecord` and `optionsToReplay` share the list in
 * `recordable`, so what is kept and what is accepted back stay the same. The functions hold no
 * state between calls.
 */
#include "client/SavedSessions.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "client/Messages.h"
#include "core/Exception.h"

namespace {

// The command word of an option line.
std::string wordOf(const std::string& line) { return line.substr(0, line.find(' ')); }

// Compares the whole command word. An option missing from this list is neither recorded nor taken
// from recorded lines, though one given now still passes.
bool recordable(const std::string& word) {
  static const char* const kKept[] = {"setMedium",   "setSpeed",  "setRockRidge", "setJoliet",
                                      "setVolumeID", "setVerify", "setCloseCD"};
  return std::any_of(std::begin(kKept), std::end(kKept),
                     [&word](const char* kept) { return word == kept; });
}

// How the spool writes an account in its directory names: itself when it is plain.
bool isPlainUser(const std::string& user) {
  return !user.empty() && user.size() <= 63 && user[0] != '%' &&
         user.find_first_of("/-") == std::string::npos;
}

}  // namespace

void checkSessionName(const std::string& name, const std::string& user) {
  if (name.empty()) throw Exception("a saved session needs a name");
  // Unsigned, so that the bytes of a UTF-8 name count as 0x80 and above and not as negative values
  // below 0x20.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      throw Exception("a session name holds no control characters");
    }
  }
  if (name.find_first_of("/-") != std::string::npos) {
    throw Exception(
        "the server keeps \"/\" and \"-\" in a session name as \"_\": name the "
        "session without them");
  }
  if (name[0] == '.') throw Exception("a session name does not begin with \".\"");
  // The spool's directory name: the account, "-", the session name, 64 bytes in all.
  const size_t room = isPlainUser(user) ? 64 - 1 - user.size() : 63;
  if (name.size() > room) {
    throw Exception(
        "the session name \"%s\" is %zu bytes long, and the server keeps at most %zu "
        "for the account %s: shorten it",
        name.c_str(), name.size(), room, user.c_str());
  }
}

std::vector<std::string> optionsToRecord(const std::vector<std::string>& options) {
  std::vector<std::string> kept;
  for (const std::string& option : options) {
    if (recordable(wordOf(option))) kept.push_back(option);
  }
  return kept;
}

std::vector<std::string> optionsToReplay(const std::vector<std::string>& recorded,
                                         const std::vector<std::string>& given, bool iso9660Only,
                                         bool warnIfNotEmpty) {
  std::vector<std::string> options;
  for (const std::string& line : recorded) {
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    if (line.rfind("add ", 0) != 0) continue;
    const std::string option = line.substr(4);
    if (!recordable(wordOf(option))) continue;
    if (iso9660Only && (option == "setRockRidge" || option == "setJoliet")) continue;
    options.push_back(option);
  }
  for (const std::string& option : given) {
    // Left to the flag at the end, so the check is listed once at most.
    if (option == "setWarnIfNotEmpty") continue;
    // Matches by command word: a given "setSpeed 8" takes the place of a recorded "setSpeed 4".
    // Given options join the same list, so the later of two with one word wins.
    const auto same = std::find_if(options.begin(), options.end(), [&](const std::string& o) {
      return wordOf(o) == wordOf(option);
    });
    if (same != options.end()) {
      *same = option;
    } else {
      options.push_back(option);
    }
  }
  if (warnIfNotEmpty) options.push_back("setWarnIfNotEmpty");
  return options;
}

std::string sizeText(uint64_t bytes) {
  // Rounds up, so 1 byte shows as "1 KB" and only an empty session as "0 KB"; 999,001 bytes show
  // as "1000 KB".
  if (bytes < 1000000) return std::to_string((bytes + 999) / 1000) + " KB";
  return megabytes(bytes) + " MB";
}

std::string localDateText(const std::string& utc) {
  struct tm parts {};
  const char* end = ::strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  // Text after the "Z" is refused as well as a date that does not parse.
  if (end == nullptr || *end != '\0') return "";
  // Reads the fields as UTC; `mktime` would take them for local time and shift the result by the
  // zone's offset.
  const time_t when = ::timegm(&parts);
  struct tm local {};
  ::localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

/*
 * Builds the upper-case identifier for a name by splitting off the extension, replacing characters
 * and then cutting to length. The clash test works on finished identifiers, so its key has to be
 * in that form already.
 */
#include "IsoName.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr size_t kMaxLength = 31;     // identifier with its dot
constexpr size_t kKeptExtension = 15; // what a long extension keeps of itself

std::string dChars(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '_';
    }
  }
  return out;
}

bool endsWithNoCase(const std::string& text, const std::string& tail) {
  if (text.size() < tail.size()) return false;
  return std::equal(tail.begin(), tail.end(), text.end() - static_cast<long>(tail.size()),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                std::tolower(static_cast<unsigned char>(b)); });
}

}  // namespace

std::string IsoName::of(const std::string& name, bool directory) {
  std::string stem = name;
  std::string extension;
  bool hasExtension = false;
  // The size test keeps a file called just ".tar.gz" out of this branch; it becomes "_TAR.GZ"
  // below.
  if (!directory && endsWithNoCase(name, ".tar.gz") && name.size() > 7) {
    stem = name.substr(0, name.size() - 7);
    extension = "TGZ";
    hasExtension = true;
  } else if (!directory && endsWithNoCase(name, ".ps.gz") && name.size() > 6) {
    stem = name.substr(0, name.size() - 6);
    extension = "PSZ";
    hasExtension = true;
  } else {
    size_t dot = name.rfind('.');
    // A leading dot separates nothing: ".profile" becomes "_PROFILE".
    if (dot != std::string::npos && dot > 0) {
      stem = name.substr(0, dot);
      extension = dChars(name.substr(dot + 1));
      hasExtension = true;
    }
  }
  stem = dChars(stem);
  // A directory's name is cut at the end as a whole, with no share set aside for its extension.
  if (directory) {
    std::string id = hasExtension ? stem + "." + extension : stem;
    return id.substr(0, kMaxLength);
  }
  size_t room = kMaxLength - 1;
  // The extension gets the room the stem leaves, but at least 15, and the stem takes the rest. A
  // stem of 40 and an extension of 20 become 15 and 15; a stem of 10 and an extension of 25 become
  // 10 and 20.
  if (stem.size() + extension.size() > room) {
    size_t keep = std::max(kKeptExtension, room > stem.size() ? room - stem.size() : 0);
    extension.resize(std::min(extension.size(), keep));
    stem.resize(std::min(stem.size(), room - extension.size()));
  }
  return extension.empty() ? stem : stem + "." + extension;
}

bool IsoName::isClashFormOf(const std::string& onDisc, const std::string& key) {
  size_t diskDot = onDisc.rfind('.');
  size_t keyDot = key.rfind('.');
  std::string diskStem = onDisc.substr(0, diskDot);
  std::string keyStem = key.substr(0, keyDot);
  std::string diskExt = diskDot == std::string::npos ? "" : onDisc.substr(diskDot);
  std::string keyExt = keyDot == std::string::npos ? "" : key.substr(keyDot);
  if (diskExt != keyExt || diskStem.size() < 3) return false;
  std::string digits = diskStem.substr(diskStem.size() - 3);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  // What stands before the digits must begin the key's stem: "LONGN000" fits "LONGNAME". A prefix
  // longer than the key's stem does not match.
  std::string prefix = diskStem.substr(0, diskStem.size() - 3);
  return keyStem.compare(0, prefix.size(), prefix) == 0;
}

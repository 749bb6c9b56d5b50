#include "media/ToolProgram.h"

#include <string_view>

#include "config/Config.h"
#include "core/Exception.h"

namespace {

String entry(const std::vector<String>& list, int number, const char* kind) {
  if (number < 0 || number >= static_cast<int>(list.size())) {
    throw Exception("no %s %d configured", kind, number + 1);
  }
  return list[static_cast<size_t>(number)];
}

}  // namespace

String toolProgram(const char* key) {
  String path = theConfig.getActiveValue(key);
  constexpr std::string_view suffix = "-dummy";
  std::string_view text = path.view();
  bool dummy = text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
  if (theConfig.getActiveBoolean("simulation") && !dummy) path = emptyString + path + "-dummy";
  return path;
}

std::vector<String> toolWords(const String& text) {
  std::vector<String> out;
  std::string word;
  for (char c : text.str()) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) out.emplace_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.emplace_back(word);
  return out;
}

String writerAddressOf(int number) { return entry(theConfig.writers(), number, "writer"); }

String writerDeviceOf(int number) {
  return entry(theConfig.devices().writerRawDevices, number, "writer");
}

String readerAddressOf(int number) { return entry(theConfig.readers(), number, "reader"); }

String readerDeviceOf(int number) {
  return entry(theConfig.devices().readerRawDevices, number, "reader");
}

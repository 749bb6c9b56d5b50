/*
 * Answers from the configuration what a tool is started with: program path, argument words and
 * drive names. The four drive functions share one range check in entry, so a bad number throws and
 * never reads outside a list.
 */
#include "media/ToolProgram.h"

#include <string_view>

#include "config/Config.h"
#include "core/Exception.h"

namespace {

// Numbers count from 0 but the message from 1: number 2 in a list of two throws "no writer 3
// configured".
String entry(const std::vector<String>& list, int number, const char* kind) {
  if (number < 0 || number >= static_cast<int>(list.size())) {
    throw Exception("no %s %d configured", kind, number + 1);
  }
  return list[static_cast<size_t>(number)];
}

}  // namespace

String toolProgram(const Config& config, Config::ProgramPath program) {
  String path = (config.*program)();
  constexpr std::string_view suffix = "-dummy";
  std::string_view text = path.view();
  // The length is compared first, because the subtraction would wrap around for a path shorter
  // than the suffix.
  bool dummy = text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
  if (config.simulation() && !dummy) path = emptyString + path + "-dummy";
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
  // The last word has no blank after it to end it.
  if (!word.empty()) out.emplace_back(word);
  return out;
}

String writerAddressOf(const Config& config, int number) {
  return entry(config.writers(), number, "writer");
}

String writerDeviceOf(const Config& config, int number) {
  return entry(config.devices().writerRawDevices, number, "writer");
}

String readerAddressOf(const Config& config, int number) {
  return entry(config.readers(), number, "reader");
}

String readerDeviceOf(const Config& config, int number) {
  return entry(config.devices().readerRawDevices, number, "reader");
}

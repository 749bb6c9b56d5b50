#include "media/ToolProgram.h"

#include <string_view>

#include "config/Config.h"

String toolProgram(const char* key) {
  String path = theConfig.getActiveValue(key);
  constexpr std::string_view suffix = "-dummy";
  std::string_view text = path.view();
  bool dummy = text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
  if (theConfig.getActiveBoolean("simulation") && !dummy) path = emptyString + path + "-dummy";
  return path;
}

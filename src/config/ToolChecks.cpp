// The version and capability checks of the external programs. Each runs the program of its
// item (already resolved), keeps what it reports for the about page and logs the line it
// read the version from (level 3). Besides the forms
// older releases print, the forms of the current ones are read: growisofs 7 "..., version
// 7.1,", mpg123 "version 1.31.2;" in lower case, sox "SoX v14.4.2".
#include "config/ToolChecks.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/ToolOutput.h"
#include "core/Exception.h"
#include "core/Log.h"

namespace {

// The first two blank-separated words of `line` joined by one blank, or nothing.
bool twoWords(const std::string& line, std::string& version) {
  std::vector<char> first(line.size() + 1);
  std::vector<char> second(line.size() + 1);
  if (std::sscanf(line.c_str(), "%s %s", first.data(), second.data()) != 2) return false;
  version = std::string(first.data()) + " " + second.data();
  return true;
}

// The word after `keyword` when `line`, past leading white space, begins with it and a
// blank: "Version 0.59r" and "\tversion 1.31.2; written ..." give "0.59r" and "1.31.2".
bool wordAfter(const std::string& line, const char* keyword, std::string& word) {
  size_t at = line.find_first_not_of(" \t");
  const size_t length = std::strlen(keyword);
  if (at == std::string::npos || line.compare(at, length, keyword) != 0) return false;
  at += length;
  if (at >= line.size() || (line[at] != ' ' && line[at] != '\t')) return false;
  at = line.find_first_not_of(" \t", at);
  if (at == std::string::npos) return false;
  size_t end = line.find_first_of(" \t", at);
  word = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
  while (!word.empty() && (word.back() == ';' || word.back() == ',')) word.pop_back();
  return !word.empty();
}

}  // namespace

void ToolChecks::checkMkisofs() {
  const String path = config_.getActiveValue("mkisofsPath");
  ToolOutput out = ToolOutput::run(log_, path, {"-version"});
  const std::string* line = nullptr;
  for (const std::string& l : out.lines) {
    // Warnings about the rc file, under its old name and genisoimage's, come first.
    if (l.find(".mkisofsrc") == std::string::npos &&
        l.find(".genisoimagerc") == std::string::npos) {
      line = &l;
      break;
    }
  }
  if (line == nullptr) throw Exception("Cannot run mkisofs");
  if (out.result != 0) throw Exception("Error running mkisofs -version");
  std::string version;
  if (!twoWords(*line, version)) throw Exception("Cannot get the version of mkisofs");
  config_.setToolVersion(&ToolVersions::mkisofs, String(version));
  log_.info("%s", line->c_str());
}

void ToolChecks::checkCdrecordVersion() {
  const String path = config_.getActiveValue("cdrecordPath");
  ToolOutput out = ToolOutput::run(log_, path, {"-version"});
  if (out.lines.empty()) throw Exception("can't run cdrecord");
  if (out.result != 0) throw Exception("error running cdrecord -version");
  std::string version;
  if (!twoWords(out.lines.front(), version)) throw Exception("can't get version of cdrecord");
  config_.setToolVersion(&ToolVersions::cdrecord, String(version));
  log_.info("%s", out.lines.front().c_str());
}

void ToolChecks::checkCdrecordOptions() {
  ToolOutput out = ToolOutput::run(log_, config_.getActiveValue("cdrecordPath"), {"-help"});
  for (const std::string& line : out.lines) {
    if (line.find("gracetime=#") != std::string::npos) {
      // The program knows the option: the item is confirmed (isDefault cleared), so the
      // writing runs pass "gracetime=2".
      config_.setActiveValue(String("gracetime"), Integer(2));
      return;
    }
  }
}

void ToolChecks::checkMpg123() {
  const String path = config_.getActiveValue("mpg123Path");
  ToolOutput out = ToolOutput::run(log_, path, {"--longhelp"});
  if (out.lines.empty()) throw Exception(emptyString + "cannot run mpg123 (" + path + ")");
  for (const std::string& line : out.lines) {
    std::string word;
    if (wordAfter(line, "Version", word) || wordAfter(line, "version", word)) {
      config_.setToolVersion(&ToolVersions::mpg123, String(word));
      log_.info("%s", line.c_str());
    }
  }
}

void ToolChecks::checkGrowisofs() {
  const String path = config_.getActiveValue("growisofsPath");
  const String hint = emptyString + "Install the dvd+rw-tools 5.2 or above" +
                      " and/or adjust <b>growisofsPath</b> in " + config_.configFile();
  ToolOutput out = ToolOutput::run(log_, path, {"--version"});
  if (out.lines.empty()) {
    throw Exception(emptyString + "Cannot run growisofs (" + path + ")").setHintText(hint);
  }
  const std::string& line = out.lines.front();
  int major = 0;
  int minor = 0;
  int found = std::sscanf(line.c_str(), "growisofs %d.%d", &major, &minor);
  if (found != 2) {
    size_t at = line.find("version ");
    found = at == std::string::npos
                ? 0
                : std::sscanf(line.c_str() + at, "version %d.%d", &major, &minor);
  }
  if (found != 2) throw Exception("growisofs --version failed").setHintText(hint);
  if (major < 5 || (major == 5 && minor < 2)) {
    throw Exception(emptyString + "growisofs " + major + "." + minor + " is to old")
        .setHintText(hint);
  }
  config_.setToolVersion(&ToolVersions::growisofs, emptyString + major + "." + minor);
  log_.info("%s", line.c_str());
}

void ToolChecks::checkOgg123() {
  const String path = config_.getActiveValue("ogg123Path");
  ToolOutput out = ToolOutput::run(log_, path, {"--version"});
  if (out.lines.empty()) {
    throw Exception(emptyString + "Cannot run ogg123 (" + path + ")")
        .setHintText(emptyString + "Try one of\n<ul>\n<li>install the vorbis-tools" +
                     " and/or adjust <b>ogg123Path</b> in " + config_.configFile() +
                     "</li>\n<li>set <b>audioCDSupport=off</b> in " + config_.configFile() +
                     "</li></ul>");
  }
  for (const std::string& line : out.lines) {
    std::vector<char> first(line.size() + 1);
    std::vector<char> rest(line.size() + 1);
    if (std::sscanf(line.c_str(), "%s %[^:]", first.data(), rest.data()) == 2) {
      config_.setToolVersion(&ToolVersions::ogg123, String(rest.data()));
      log_.info("%s", line.c_str());
    }
  }
}

void ToolChecks::checkSox() {
  const String path = config_.getActiveValue("soxPath");
  ToolOutput out = ToolOutput::run(log_, path, {"-h"});
  if (out.lines.empty()) {
    throw Exception(emptyString + "Cannot run sox (" + path + ")")
        .setHintText(emptyString +
                     "Try one of\n<ul>\n<li>install sox and/or adjust <b>soxPath</b> in " +
                     config_.configFile() + "</li>\n<li>set <b>audioCDSupport=off</b> in " +
                     config_.configFile() + "</li></ul>");
  }
  for (const std::string& line : out.lines) {
    // "sox: Version 12.17.4" of older releases, "sox:      SoX v14.4.2" of current ones.
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string after = line.substr(colon + 1);
    std::string word;
    if (wordAfter(after, "Version", word)) {
      config_.setToolVersion(&ToolVersions::sox, String(word));
    } else if (wordAfter(after, "SoX", word) && word.size() > 1 && word[0] == 'v') {
      config_.setToolVersion(&ToolVersions::sox, String(word.substr(1)));
    } else {
      continue;
    }
    log_.info("%s", line.c_str());
  }
}

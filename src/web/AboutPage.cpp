// Status::aboutPage: the product, its translation and the tools it found.
#include <cstring>
#include <optional>

#include "config/Config.h"
#include "config/File.h"
#include "core/HTMLEscape.h"
#include "core/ProductInfo.h"
#include "web/Status.h"

namespace {

constexpr const char* cellOpen = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
constexpr const char* cellClose = "</td>";
constexpr const char* gridOpen =
    "<table bgcolor=\"<i18n>colorTableGrid</i18n>\" border=\"0\" cellpadding=\"0\" "
    "cellspacing=\"0\"><tr><td>\n<table border=\"0\" cellpadding=\"5\" cellspacing=\"1\">\n"
    "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n";

String toolRow(const char* homePage, const char* label, const String& version) {
  return emptyString + "<tr>" + cellOpen + "<a href=\"" + homePage + "\">" + label + "</a> " +
         htmlEscape(version) + cellClose + "</tr>\n";
}

// A tool's version for a person: what follows "version" in its banner ("Cdrecord-...-version
// 2.01" is "2.01"), else the banner as it stands.
String versionOf(const String& banner) {
  const std::string& text = banner.str();
  for (const char* word : {"version ", "Version "}) {
    size_t at = text.rfind(word);
    if (at != std::string::npos && at + std::strlen(word) < text.size()) {
      return String(text.substr(at + std::strlen(word)));
    }
  }
  return banner;
}

// Where the program of configuration item `item` is, once the checks resolved it or the
// search path holds it; none when it is nowhere.
std::optional<String> foundProgram(const Config& config, Config::ProgramPath item) {
  File program((config.*item)());
  program.findInPath();
  if (!program.exists()) return std::nullopt;
  return program.getPath();
}

}  // namespace

String Status::aboutPage() const {
  String page = emptyString + "<!DOCTYPE HTML PUBLIC" +
                " \"-//W3C//DTD HTML 4.01 Transitional//EN\"\n" +
                "        \"http://www.w3.org/TR/html4/loose.dtd\">\n" + "<html>\n" + "<head>\n" +
                "<title>" + ProductInfo::serverName + " - <i18n>About</i18n></title>\n" +
                "</head>\n" + "\n" + "<body>\n";
  page = std::move(page) + "<table width=\"100%\">\n" +
         "<tr><td height=\"200\" valign=\"center\">\n" + "<h1 align=\"center\">" +
         ProductInfo::serverName + " " + ProductInfo::version + "</h1>\n" +
         "<h2 align=\"center\"><i18n>" + ProductInfo::legalNotice + "</i18n> <i18n>" +
         ProductInfo::authorName + "</i18n></h2>\n" +
         "</td></tr>\n" + "<tr><td align=\"center\">\n\n" + "<table><tr><td valign=\"top\">\n\n";
  page = std::move(page) + gridOpen + "<th align=\"left\">" + "<i18n>Translation</i18n>" +
         "</th></tr>\n" + "<tr>\n" + cellOpen + "<i18n>Translator(s)</i18n>" + cellClose + "\n" +
         "</tr>\n" + "</table>\n" + "</td></tr></table>\n\n" + "</td><td valign=\"top\">\n\n";
  page = std::move(page) + gridOpen + "<th align=\"left\">" + "<i18n>The local</i18n> " +
         ProductInfo::serverName + " <i18n>uses</i18n>\n" + "</th></tr>\n";
  const String mpg123 = config_.mpg123Version();
  const String ogg123 = config_.ogg123Version();
  const String sox = config_.soxVersion();
  if (!mpg123.empty()) page = std::move(page) + toolRow(ProductInfo::mpg123HomePage, "mpg123", mpg123);
  if (!ogg123.empty()) {
    page = std::move(page) + toolRow(ProductInfo::vorbisToolsHomePage, "ogg123", ogg123);
  }
  if (!sox.empty()) page = std::move(page) + toolRow(ProductInfo::soxHomePage, "sox", sox);
  // The writing programs by name and version, the others the server runs by name and where
  // they are; a tool the server did not find is left out.
  const ToolVersions versions = config_.toolVersions();
  const bool dummy = versions.cdrecord.indexOf("Dummy") >= 0;
  if (foundProgram(config_, &Config::cdrecordPath) || dummy) {
    page = std::move(page) + toolRow(ProductInfo::cdrecordHomePage, "cdrecord",
                                     versionOf(versions.cdrecord));
  }
  if (foundProgram(config_, &Config::mkisofsPath)) {
    // Its banner names the program ("genisoimage 1.1.11"), which may be another than mkisofs.
    page = std::move(page) + "<tr>" + cellOpen + "<a href=\"" + ProductInfo::mkisofsHomePage +
           "\">" + htmlEscape(versions.mkisofs) + "</a>" + cellClose + "</tr>\n";
  }
  if (!versions.growisofs.empty()) {
    page = std::move(page) + toolRow(ProductInfo::growisofsHomePage, "growisofs", versions.growisofs);
  }
  if (config_.DVDSupport()) {
    if (std::optional<String> path = foundProgram(config_, &Config::DVDplusRW_formatPath)) {
      page = std::move(page) + toolRow(ProductInfo::dvdRwToolsHomePage, "dvd+rw-format", *path);
    }
  }
  if (std::optional<String> path = foundProgram(config_, &Config::cdrdaoPath)) {
    page = std::move(page) + toolRow(ProductInfo::cdrdaoHomePage, "cdrdao", *path);
  }
  // Our own verify program: no home page but this server's.
  if (config_.verify()) {
    if (std::optional<String> path = foundProgram(config_, &Config::verifyPath)) {
      page = std::move(page) + "<tr>" + cellOpen + "Kilncheck " + htmlEscape(*path) + cellClose +
             "</tr>\n";
    }
  }
  return std::move(page) + "</table>\n" + "</td></tr></table>\n" + "</td></tr></table>\n\n" +
         "</td></tr>\n" + "</table>\n" + "</body>\n" + "</html>\n";
}

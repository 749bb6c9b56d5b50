// Status::aboutPage: the product, its translation and the tools it found.
#include "config/Config.h"
#include "web/HTMLEscape.h"
#include "web/ProductInfo.h"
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
         "<h2 align=\"center\">" + ProductInfo::legalNotice + " <a href=\"" +
         ProductInfo::authorHomePage + "\">" + ProductInfo::authorName + "</a></h2>\n" +
         "</td></tr>\n" + "<tr><td align=\"center\">\n\n" + "<table><tr><td valign=\"top\">\n\n";
  page = std::move(page) + gridOpen + "<th align=\"left\">" + "<i18n>Translation</i18n>" +
         "</th></tr>\n" + "<tr>\n" + cellOpen + "<i18n>Translator(s)</i18n>" + cellClose + "\n" +
         "</tr>\n" + "</table>\n" + "</td></tr></table>\n\n" + "</td><td valign=\"top\">\n\n";
  page = std::move(page) + gridOpen + "<th align=\"left\">" + "<i18n>The local</i18n> " +
         ProductInfo::serverName + " <i18n>uses</i18n>\n" + "</th></tr>\n";
  const String mpg123 = theConfig.mpg123Version();
  const String ogg123 = theConfig.ogg123Version();
  const String sox = theConfig.soxVersion();
  if (!mpg123.empty()) page = std::move(page) + toolRow(ProductInfo::mpg123HomePage, "mpg123", mpg123);
  if (!ogg123.empty()) {
    page = std::move(page) + toolRow(ProductInfo::vorbisToolsHomePage, "ogg123", ogg123);
  }
  if (!sox.empty()) page = std::move(page) + toolRow(ProductInfo::soxHomePage, "sox", sox);
  const String cdrecord = theConfig.cdrecordVersion();
  const char* cdrecordHome = cdrecord.indexOf("Dummy") >= 0 ? ProductInfo::projectHomePage
                                                            : ProductInfo::cdrecordHomePage;
  for (const auto& [home, version] : {std::pair<const char*, String>{cdrecordHome, cdrecord},
                                      {ProductInfo::mkisofsHomePage, theConfig.mkisofsVersion()}}) {
    page = std::move(page) + "<tr>" + cellOpen + "<a href=\"" + home + "\">" + htmlEscape(version) +
           "</a>" + cellClose + "</tr>\n";
  }
  return std::move(page) + "</table>\n" + "</td></tr></table>\n" + "</td></tr></table>\n\n" +
         "</td></tr>\n" + "</table>\n" + "</body>\n" + "</html>\n";
}

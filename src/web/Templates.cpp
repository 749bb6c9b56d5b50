// HTTPServer::buildPage: a template from the web root with its markers filled in.
#include <ctime>

#include "config/Config.h"
#include "core/Exception.h"
#include "web/HTMLEscape.h"
#include "web/HTTPRequest.h"
#include "web/HTTPServer.h"
#include "core/ProductInfo.h"
#include "web/Status.h"

std::atomic<int> HTTPServer::statusPagesServed{0};

namespace {

// A fragment of every page ("head", "header", "footer") in the reader's language; a
// fragment that is missing is empty.
String fragment(const String& webRoot, const AcceptLanguage& languages,
                const std::vector<std::string>& catalogues, const char* name) {
  try {
    String text = HTTPServer::readLocalizedFile(languages, emptyString + webRoot + "/" + name);
    HTTPServer::translate(catalogues, text);
    return text;
  } catch (const Exception&) {
    return String();
  }
}

// The configuration as HTML with its headings in the reader's language: the title and each
// section's name ("<h2># 1. Features</h2>") become catalogue texts; the items keep their
// names, which are what the file holds.
String translatableConfig(const String& html) {
  std::string text = html.str();
  for (const char* heading : {"<title>", "<h1># "}) {
    const std::string open = heading;
    const std::string name = "Configuration of Kilnhost";
    size_t at = text.find(open + name);
    if (at != std::string::npos) {
      text.replace(at + open.size(), name.size(), "<i18n>" + name + "</i18n>");
    }
  }
  static constexpr std::string_view kSection = "<h2># ";
  for (size_t at = text.find(kSection); at != std::string::npos; at = text.find(kSection, at)) {
    at += kSection.size();
    const size_t end = text.find("</h2>", at);
    if (end == std::string::npos) break;
    // "1. Features": the number stays, the name is translated.
    const size_t name = text.find(". ", at);
    if (name == std::string::npos || name > end) continue;
    const std::string title = text.substr(name + 2, end - name - 2);
    text.replace(name + 2, title.size(), "<i18n>" + title + "</i18n>");
  }
  return String(text);
}

// The page's own live content.
void fillPageContent(Status& status, String& page, const String& uri) {
  if (uri.equals("/about.html")) {
    page = status.aboutPage();
  } else if (uri.equals("/status.html")) {
    page.replaceAll("@STATUSNO@", std::to_string(++HTTPServer::statusPagesServed));
    String error = status.configError();
    if (!error.empty()) {
      page.replaceAll("<!-- status -->", error.view());
    } else {
      page.replaceAll("<!-- CDROMs -->", status.readersTable().view());
      page.replaceAll("<!-- connects -->", status.connectionsTable().view());
      page.replaceAll("<!-- sessions -->", status.sessionsTable().view());
      page.replaceAll("<!-- store -->", status.storeTable().view());
      page.replaceAll("<!-- statistics -->", status.statisticsTable().view());
      page.replaceAll("<!-- writers -->", status.writersTable().view());
    }
  } else if (uri.equals("/config.html")) {
    page.replaceAll("<!-- config -->", translatableConfig(status.config().toHTML()).view());
  }
}

}  // namespace

String HTTPServer::buildPage(Status& status, const String& webRoot, HTTPRequest& request, const String& uri,
                             const String& path, int interval) {
  AcceptLanguage& languages = request.acceptLanguage;
  String page = readLocalizedFile(languages, path);
  // Read once: the fragments and the page are translated from the same catalogues.
  const std::vector<std::string> catalogues = loadCatalogues(webRoot, languages);
  fillPageContent(status, page, uri);
  page.replaceAll("@CONFIGDIR@", webRoot.view());

  if (page.indexOf("<head>") >= 0) {
    String head = fragment(webRoot, languages, catalogues, "head");
    if (!head.empty()) page.replaceAll("<head>", head.view());
    if (interval > 0) {
      page.replaceAll("<head>", (emptyString + "<head>\n" + "<meta http-equiv=\"Refresh\"" +
                                 " content=\"" + interval + "; url=http://@SERVER@:@PORT@" +
                                 "/status.html?interval=" + interval + "\">")
                                    .view());
    }
  }
  if (page.indexOf("<body>") >= 0) {
    String header = fragment(webRoot, languages, catalogues, "header");
    if (!header.empty()) page.replaceAll("<body>", header.view());
    String footer = fragment(webRoot, languages, catalogues, "footer");
    if (!footer.empty()) page.replaceAll("</body>", footer.view());
  }

  page.replaceAll("@AUTHOR@", ProductInfo::authorName);
  page.replaceAll("@AUTHORHOME@", ProductInfo::authorHomePage);
  if (std::optional<String> logo = status.config().logoURL()) {
    page.replaceAll("<!-- logo -->",
                    (emptyString + "<img align=\"right\" src=" + "\"" + *logo + "\">").view());
  }
  if (page.indexOf("@LANGUAGE@") >= 0) {
    page.replaceAll("@LANGUAGE@", languages.getLanguage(webRoot).view());
    page.replaceAll("@COUNTRY@", languages.country.view());
  }
  if (page.indexOf("@LOCALES@") >= 0) {
    std::string locales;
    for (int i = 0; i < languages.count; ++i) {
      const AcceptLanguage::Entry& entry = languages.entries[static_cast<size_t>(i)];
      if (!locales.empty()) locales += ", ";
      locales.append(entry.language, 2);
      if (AcceptLanguage::hasCountry(entry)) locales.append("_").append(entry.country, 2);
    }
    page.replaceAll("@LOCALES@", locales);
  }
  // The Host header is the client's text: escaped, so it cannot open markup or leave an
  // attribute.
  if (!request.host.empty()) page.replaceAll("@SERVER@", htmlEscape(request.host).view());
  if (page.indexOf("@PORT@") >= 0) {
    page.replaceAll("@PORT@", std::to_string(status.config().getActiveInt("portNo")));
  }
  page.replaceAll("@PRODUCT@", ProductInfo::serverName);
  page.replaceAll("@PROJECTHOME@", ProductInfo::projectHomePage);
  page.replaceAll("<!-- StringBufferExisting -->", std::to_string(StringBuffer::existing.load()));
  page.replaceAll("<!-- StringBufferNo -->", std::to_string(StringBuffer::created.load()));
  page.replaceAll("@VERSION@", ProductInfo::version);
  if (page.indexOf("<i18n>") >= 0) translate(catalogues, page);

  time_t now = std::time(nullptr);
  tm t;
  localtime_r(&now, &t);
  if (page.indexOf("<dd/>") >= 0) {
    page.replaceAll("<yyyy/>", formatNumber(t.tm_year + 1900, 4).view());
    page.replaceAll("<mm/>", formatNumber(t.tm_mon + 1, 2).view());
    page.replaceAll("<dd/>", formatNumber(t.tm_mday, 2).view());
  }
  if (page.indexOf("<time/>") >= 0) {
    page.replaceAll("<time/>", (emptyString + formatNumber(t.tm_hour, 2) + ":" +
                                formatNumber(t.tm_min, 2) + ":" + formatNumber(t.tm_sec, 2))
                                   .view());
  }
  // A Latin-1 'ö' in a page that declares UTF-8.
  if (page.indexOf("utf-8") >= 0) page.replaceAll("\xF6", "\xC3\xB6");
  return page;
}

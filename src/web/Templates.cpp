// HTTPServer::buildPage: a template from the web root with its markers filled in.
#include <array>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/HTMLEscape.h"
#include "web/HTTPRequest.h"
#include "web/HTTPServer.h"
#include "web/PageCache.h"
#include "core/ProductInfo.h"
#include "web/Status.h"

namespace {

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

// Everything a page is built from, gathered before it is built: the page is a function of
// these alone, so a page built from the same inputs (`key`) has the same bytes.
struct PageInputs {
  std::shared_ptr<const CachedFile> page;
  std::vector<std::shared_ptr<const CachedFile>> catalogues;
  std::shared_ptr<const CachedFile> head;
  std::shared_ptr<const CachedFile> header;
  std::shared_ptr<const CachedFile> footer;
  // The live content of the page at `uri`: the about page whole, the configuration as HTML,
  // or the status page's configuration error, else its tables in `tables`.
  std::string live;
  std::array<std::string, 6> tables;
  std::optional<String> logo;
  String language;
  String country;
  int port = 0;
  time_t now = 0;
  std::string key;
};

// The markers of the status page's tables, in the order they are filled.
constexpr const char* kTableMarkers[6] = {"<!-- CDROMs -->",   "<!-- connects -->",
                                          "<!-- sessions -->", "<!-- store -->",
                                          "<!-- statistics -->", "<!-- writers -->"};

// What sets requests apart that get different pages from the same files and state.
std::string kindOf(HTTPRequest& request, const String& uri, const String& path, int interval) {
  const AcceptLanguage& languages = request.acceptLanguage;
  PageKey kind;
  kind.add(uri.view()).add(path.view()).add(interval).add(request.host.view()).add(languages.count);
  for (int i = 0; i < languages.count; ++i) {
    const AcceptLanguage::Entry& entry = languages.entries[static_cast<size_t>(i)];
    kind.add(std::string_view(entry.language, 2)).add(std::string_view(entry.country, 2));
  }
  return kind.take();
}

PageInputs gather(Status& status, PageCache& cache, const String& webRoot,
                  HTTPRequest& request, const String& uri, const String& path) {
  AcceptLanguage& languages = request.acceptLanguage;
  PageInputs in;
  // The language variants of the page pass the check that its own path passed: a daemon
  // directory below the web root serves none of them. The fragments are the web root's own.
  in.page = HTTPServer::localizedFile(cache, languages, path, &status);
  if (!in.page) throw Exception(emptyString + "Cannot open " + path);
  // Read once: the fragments and the page are translated from the same catalogues.
  in.catalogues = HTTPServer::catalogueFiles(cache, webRoot, languages);
  in.head = HTTPServer::localizedFile(cache, languages, emptyString + webRoot + "/head");
  in.header = HTTPServer::localizedFile(cache, languages, emptyString + webRoot + "/header");
  in.footer = HTTPServer::localizedFile(cache, languages, emptyString + webRoot + "/footer");
  if (uri.equals("/about.html")) {
    in.live = status.aboutPage().str();
  } else if (uri.equals("/status.html")) {
    status.reloadIfBroken();
    in.live = status.configError().str();
    if (in.live.empty()) {
      in.tables = {status.readersTable().str(),    status.connectionsTable().str(),
                   status.sessionsTable().str(),   status.storeTable().str(),
                   status.statisticsTable().str(), status.writersTable().str()};
    }
  } else if (uri.equals("/config.html")) {
    in.live = status.config().toHTML().str();
  }
  in.logo = status.config().logoURL();
  in.language = languages.getLanguage(webRoot);
  in.country = languages.country;
  in.port = status.config().portNo();
  in.now = std::time(nullptr);

  PageKey key;
  key.add(webRoot.view()).add(in.page).add(in.head).add(in.header).add(in.footer);
  key.add(static_cast<long long>(in.catalogues.size()));
  for (const auto& catalogue : in.catalogues) key.add(catalogue);
  key.add(in.live);
  for (const std::string& table : in.tables) key.add(table);
  key.add(in.logo ? 1 : 0).add(in.logo ? in.logo->view() : std::string_view());
  key.add(in.language.view()).add(in.country.view()).add(in.port).add(in.now);
  in.key = key.take();
  return in;
}

// A fragment of every page ("head", "header", "footer") in the reader's language; a
// fragment that is missing is empty.
String fragment(const std::shared_ptr<const CachedFile>& file,
                const std::vector<std::shared_ptr<const CachedFile>>& catalogues) {
  if (!file) return String();
  String text(file->text);
  HTTPServer::translate(catalogues, text);
  return text;
}

// The page from its inputs; `statusNo` is the number of this status page. Sets `fixed` false
// when the page shows a counter that moves with every page or string built (such a page is
// never handed out twice).
String render(const PageInputs& in, const String& webRoot, HTTPRequest& request,
              const String& uri, int interval, int statusNo, bool& fixed) {
  AcceptLanguage& languages = request.acceptLanguage;
  String page(in.page->text);
  const std::vector<std::shared_ptr<const CachedFile>>& catalogues = in.catalogues;
  // The page's own live content.
  if (uri.equals("/about.html")) {
    page = String(in.live);
  } else if (uri.equals("/status.html")) {
    if (page.replaceAll("@STATUSNO@", std::to_string(statusNo)) > 0) {
      fixed = false;
    }
    if (!in.live.empty()) {
      page.replaceAll("<!-- status -->", in.live);
    } else {
      for (size_t i = 0; i < in.tables.size(); ++i) page.replaceAll(kTableMarkers[i], in.tables[i]);
    }
  } else if (uri.equals("/config.html")) {
    page.replaceAll("<!-- config -->", translatableConfig(String(in.live)).view());
  }
  page.replaceAll("@CONFIGDIR@", webRoot.view());

  if (page.indexOf("<head>") >= 0) {
    String head = fragment(in.head, catalogues);
    if (!head.empty()) page.replaceAll("<head>", head.view());
    if (interval > 0) {
      page.replaceAll("<head>", (emptyString + "<head>\n" + "<meta http-equiv=\"Refresh\"" +
                                 " content=\"" + interval + "; url=http://@SERVER@:@PORT@" +
                                 "/status.html?interval=" + interval + "\">")
                                    .view());
    }
  }
  if (page.indexOf("<body>") >= 0) {
    String header = fragment(in.header, catalogues);
    if (!header.empty()) page.replaceAll("<body>", header.view());
    String footer = fragment(in.footer, catalogues);
    if (!footer.empty()) page.replaceAll("</body>", footer.view());
  }

  page.replaceAll("@AUTHOR@", ProductInfo::authorName);
  page.replaceAll("@AUTHORHOME@", ProductInfo::authorHomePage);
  if (in.logo) {
    page.replaceAll("<!-- logo -->",
                    (emptyString + "<img align=\"right\" src=" + "\"" + *in.logo + "\">").view());
  }
  if (page.indexOf("@LANGUAGE@") >= 0) {
    page.replaceAll("@LANGUAGE@", in.language.view());
    page.replaceAll("@COUNTRY@", in.country.view());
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
  if (page.indexOf("@PORT@") >= 0) page.replaceAll("@PORT@", std::to_string(in.port));
  page.replaceAll("@PRODUCT@", ProductInfo::serverName);
  page.replaceAll("@PROJECTHOME@", ProductInfo::projectHomePage);
  if (page.replaceAll("<!-- StringBufferExisting -->",
                      std::to_string(StringBuffer::existing.load())) > 0) {
    fixed = false;
  }
  if (page.replaceAll("<!-- StringBufferNo -->", std::to_string(StringBuffer::created.load())) >
      0) {
    fixed = false;
  }
  page.replaceAll("@VERSION@", ProductInfo::version);
  if (page.indexOf("<i18n>") >= 0) HTTPServer::translate(catalogues, page);

  tm t;
  localtime_r(&in.now, &t);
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

}  // namespace

std::shared_ptr<const std::string> HTTPServer::recentStatusPage(Status& status,
                                                                HTTPRequest& request,
                                                                const String& uri,
                                                                const String& path,
                                                                int interval) {
  std::shared_ptr<const std::string> recent = status.pageCache().recentPage(
      kindOf(request, uri, path, interval), std::chrono::steady_clock::now(), std::time(nullptr));
  if (recent) status.countStatusPage();
  return recent;
}

String HTTPServer::buildPage(Status& status, const String& webRoot, HTTPRequest& request,
                             const String& uri, const String& path, int interval) {
  return String(*buildSharedPage(status, webRoot, request, uri, path, interval));
}

std::shared_ptr<const std::string> HTTPServer::buildSharedPage(Status& status,
                                                               const String& webRoot,
                                                               HTTPRequest& request,
                                                               const String& uri,
                                                               const String& path,
                                                               int interval) {
  PageCache& cache = status.pageCache();
  const bool statusPage = uri.equals("/status.html");
  if (statusPage) {
    if (auto recent = recentStatusPage(status, request, uri, path, interval)) return recent;
  }
  const std::string kind = kindOf(request, uri, path, interval);
  auto now = std::chrono::steady_clock::now();
  PageInputs in = gather(status, cache, webRoot, request, uri, path);
  const int statusNo = statusPage ? status.countStatusPage() : 0;
  if (std::shared_ptr<const std::string> kept = cache.page(kind, in.key, now)) return kept;
  bool fixed = true;
  auto page = std::make_shared<const std::string>(
      render(in, webRoot, request, uri, interval, statusNo, fixed).str());
  // A page that reports a configuration error reloads the configuration at every request:
  // it is always checked.
  if (fixed) cache.keep(kind, std::move(in.key), page, now, in.now, statusPage && in.live.empty());
  return page;
}

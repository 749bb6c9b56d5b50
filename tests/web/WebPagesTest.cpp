// The web server's page building: language variants, catalogues, the template steps and
// the refused paths, on files in the tests' own web root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "TestSockets.h"
#include "WebTestConfig.h"
#include "config/Config.h"
#include "core/Log.h"
#include "core/SocketInputStream.h"
#include "web/AcceptLanguage.h"
#include "web/HTTPRequest.h"
#include "web/HTTPServer.h"
#include "web/Status.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each range is one element of an Accept-Language header, optionally with its weight, such as
// "de;q=0.5", and is added in the order given. An empty list stands for a client that names no
// language.
AcceptLanguage languages(std::initializer_list<const char*> ranges) {
  AcceptLanguage list;
  Log log;
  for (const char* range : ranges) list.add(log, range);
  return list;
}

// A parsed request as a browser would send it.
class Request {
 public:
  // `headers` is either empty or whole lines that each end in \r\n, since the \r\n added here is
  // the blank line that ends the header block. The request is sent in full and the far end closed
  // before parsing starts: all of this runs in one thread, so a parser that wanted more bytes
  // would otherwise wait forever instead of reading end of input.
  explicit Request(const std::string& headers) {
    pair_.send("GET /page.html HTTP/1.0\r\n" + headers + "\r\n");
    pair_.closeFar();
    input_ = std::make_unique<SocketInputStream>(pair_.near());
    request_ = std::make_unique<HTTPRequest>(log_, *input_);
  }
  HTTPRequest& get() { return *request_; }

 private:
  // Members are destroyed in reverse order, so the request and its stream go before the log and
  // the sockets they were built on.
  SocketPair pair_;
  Log log_;
  std::unique_ptr<SocketInputStream> input_;
  std::unique_ptr<HTTPRequest> request_;
};

class WebPagesTest : public webtest::WebFixture {
 protected:
  void SetUp() override { useConfig(); }

  /// The web root.
  std::string root() const { return configDir() + "/"; }

  /// `page` written as `name` below the web root and built for a request with `headers`.
  std::string build(const std::string& page, const std::string& headers, int interval = 0,
                    const std::string& name = "page.html") {
    writeWebFile(name, page);
    // The request line names /page.html whatever `name` is; the page to build reaches buildPage
    // only through the URI and file path passed below.
    Request request(headers);
    Status status(config(), log());
    return HTTPServer::buildPage(status, String(root()), request.get(), String("/" + name),
                                 String(root() + name), interval)
        .str();
  }
};

// The plain file counts as the English variant, so "en" ranked before "de" picks it although
// status_de.html exists, while "fr" has no variant and gives way to the next language. A region
// without its own file, as de-CH, falls to the "de" entry that follows it. With no match at all
// the plain file is served.
TEST_F(WebPagesTest, LocalizedFileFollowsTheRankOfTheLanguages) {
  writeWebFile("status.html", "plain");
  writeWebFile("status_de.html", "deutsch");
  writeWebFile("status_de_AT.html", "oesterreichisch");
  writeWebFile("fragments.d/head", "head in a dotted directory");
  const struct {
    std::initializer_list<const char*> ranges;
    std::string file;
    std::string expected;
  } cases[] = {
      {{"de"}, "status.html", "deutsch"},
      {{"de-AT", "de;q=0.5"}, "status.html", "oesterreichisch"},
      {{"de-CH", "de;q=0.5"}, "status.html", "deutsch"},
      {{"en", "de;q=0.8"}, "status.html", "plain"},
      {{"fr", "de;q=0.8"}, "status.html", "deutsch"},
      {{"fr"}, "status.html", "plain"},
      {{}, "status.html", "plain"},
      {{"de"}, "fragments.d/head", "head in a dotted directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HTTPServer::readLocalizedFile(languages(c.ranges), String(root() + c.file)).str(),
              c.expected)
        << c.file;
  }
  // When neither a variant nor the plain file exists, the caller gets an exception, not an empty
  // text.
  EXPECT_THROW(HTTPServer::readLocalizedFile(languages({"de"}), String(root() + "missing.html")),
               Exception);
}

TEST_F(WebPagesTest, CatalogueLinesMatchExactlyAndKeepTheirEscapes) {
  const std::string catalogue =
      "# Status = comment\n"
      "Status page = Statusseite\n"
      "Status\t =  Zustand\n"
      "Status = second line loses\n"
      "Long = one \\\n"
      "two\n"
      "Escaped = a\\=b \\\\ c\r\n"
      "Empty =\n";
  const struct {
    const char* key;
    bool found;
    const char* value;
  } cases[] = {
      {"Status", true, "Zustand"},   {"Status page", true, "Statusseite"},
      {"Long", true, "one two"},     {"Escaped", true, "a=b \\ c"},
      {"Empty", true, ""},           {"Stat", false, ""},
      {"# Status", true, "comment"}, {"Missing", false, ""},
  };
  for (const auto& c : cases) {
    std::string value = "untouched";
    EXPECT_EQ(HTTPServer::lookUp(catalogue, c.key, value), c.found) << c.key;
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.key;
    }
  }
}

// The search runs per key, not per page: User comes from de_AT, Size from de because de_AT lacks
// it, and Date from the plain catalogue. A key found nowhere shows as itself, and a tag without
// its end is removed while its text stays.
TEST_F(WebPagesTest, TranslationTakesTheFirstCatalogueThatHasTheKey) {
  writeWebFile("messages", "Size = Size\nUser = User\nDate = Date\n");
  writeWebFile("messages_de", "Size = Größe\nUser = Benutzer\n");
  writeWebFile("messages_de_AT", "User = Anwender\n");
  String page("<i18n>Size</i18n>|<i18n>User</i18n>|<i18n>Date</i18n>|<i18n>Unknown key</i18n>|"
              "<i18n>unterminated");
  HTTPServer::translate(String(root()), languages({"de-AT", "de;q=0.9"}), page);
  EXPECT_EQ(page.str(), "Größe|Anwender|Date|Unknown key|unterminated");

  // Keys holding '=' or ending in a blank match by the same rule.
  writeWebFile("messages_fr", "a=b = x\na = y\nk  = z\nOuter = <i18n>Inner</i18n>!\nInner = in\n");
  // Every '=' in a line may be the separator, so the line "a=b = x" answers both the key "a=b"
  // with "x" and the key "a" with "b = x", ahead of the later line for "a". The text found for
  // Outer holds a tag itself, which is translated in turn.
  String odd("<i18n>a=b</i18n>|<i18n>a</i18n>|<i18n>k </i18n>|<i18n>Outer</i18n>");
  HTTPServer::translate(String(root()), languages({"fr"}), odd);
  EXPECT_EQ(odd.str(), "x|b = x|z|in!");

  // The plain catalogue is the English one, ranked where the reader ranks English.
  String english("<i18n>Size</i18n> <i18n>User</i18n>");
  HTTPServer::translate(String(root()), languages({"en-US", "de;q=0.8"}), english);
  EXPECT_EQ(english.str(), "Size User");
  String german("<i18n>Size</i18n> <i18n>Date</i18n>");
  HTTPServer::translate(String(root()), languages({"de", "en;q=0.8"}), german);
  EXPECT_EQ(german.str(), "Größe Date");
}

// Translated text is scanned again, so an entry containing its own key would never finish without
// a limit. Here "k" has no entry and turns into itself, which leaves the last five tags untouched.
TEST_F(WebPagesTest, TranslationStopsAfterItsLimit) {
  std::string many;
  for (int i = 0; i < HTTPServer::kMaxTranslations + 5; ++i) many += "<i18n>k</i18n>";
  String page(many);
  HTTPServer::translate(String(root()), languages({}), page);
  std::string rest;
  for (int i = 0; i < 5; ++i) rest += "<i18n>k</i18n>";
  EXPECT_EQ(page.str(), std::string(HTTPServer::kMaxTranslations, 'k') + rest);
}

// The fragments replace the <head>, <body> and </body> tags. The language is "de" because that is
// the first accepted one with a Messages file, even though fr and de_AT rank higher. The port
// shown is 12411, not the 8080 of the Host header, and the refresh leads to status.html whichever
// page was built.
TEST_F(WebPagesTest, TemplateGetsFragmentsMarkersAndTheRefresh) {
  writeWebFile("head", "<head><i18n>Style</i18n>");
  writeWebFile("header", "<body><nav>");
  writeWebFile("footer", "</nav></body>");
  writeWebFile("messages", "Style = <style></style>\n");
  writeWebFile("Pyrecraft/i18n/Messages_de.properties", "");
  const std::string page =
      "<html lang=\"@LANGUAGE@\"><head><title>@PRODUCT@ @VERSION@</title></head><body>"
      "@SERVER@:@PORT@ [@LOCALES@] @AUTHOR@ <yyyy/>-<mm/>-<dd/> <time/> @CONFIGDIR@</body></html>";

  std::string built = build(page, "Host: kiln.example:8080\r\nAccept-Language: fr, de-at;q=0.6, de;q=0.5\r\n", 30);
  EXPECT_THAT(built, HasSubstr("<html lang=\"de\"><head>\n<meta http-equiv=\"Refresh\" content=\"30; "
                               "url=http://kiln.example:12411/status.html?interval=30\"><style></style>"
                               "<title>Kilnhost 2.5.1</title>"));
  EXPECT_THAT(built, HasSubstr("<body><nav>kiln.example:12411 [fr, de_AT, de] The Kilnhost developers "));
  EXPECT_THAT(built, HasSubstr(root() + "</nav></body>"));
  EXPECT_THAT(built, Not(HasSubstr("<yyyy/>")));
  EXPECT_THAT(built, Not(HasSubstr("<time/>")));

  std::string plain = build(page, "");
  EXPECT_THAT(plain, Not(HasSubstr("Refresh")));
  // Without a Host header the marker stays; without a client catalogue no language.
  EXPECT_THAT(plain, HasSubstr("@SERVER@:12411 []"));
  // The Messages_de file is still there, but this request accepts no language that could select
  // it.
  EXPECT_THAT(plain, HasSubstr("<html lang=\"\">"));
}

// The interval of 5 brings in the refresh tag, so the host appears both in text and inside a
// quoted attribute, where a bare quote would end the value early.
TEST_F(WebPagesTest, HostHeaderIsEscapedWhereverThePageShowsIt) {
  std::string built = build("<head></head><p>@SERVER@</p>",
                            "Host: <script>alert(1)</script>\"x\r\n", 5);
  EXPECT_THAT(built, Not(HasSubstr("<script>")));
  EXPECT_THAT(built, HasSubstr("<p>&lt;script&gt;alert(1)&lt;/script&gt;&quot;x</p>"));
  EXPECT_THAT(built, HasSubstr("url=http://&lt;script&gt;alert(1)&lt;/script&gt;&quot;x:12411/"));
}

// Empty and "." components are skipped before names are compared, so //accounts and /./accounts
// are refused like /accounts. Refusing a name does not refuse its .html page: /config and
// /config.new are refused, /config.html is served. Other names starting with a dot are refused at
// any depth, and so is a path without a leading slash.
TEST_F(WebPagesTest, RefusedPaths) {
  // ".." is refused as a path component wherever it stands; inside a name ("/a..b.html") it
  // is no step up.
  const struct {
    const char* uri;
    bool refused;
  } cases[] = {
      {"/status.html", false},       {"/config.html", false},
      {"/x/", false},                {"/Pyrecraft/i18n/Messages_de.properties", false},
      {"/accounts", true},           {"//accounts", true},
      {"/./accounts", true},         {"/accounts.new", true},
      {"/config", true},             {"/config.new", true},
      {"/./config.html", false},     {"/../etc/passwd", true},
      {"/x/../accounts", true},      {"status.html", true},
      {"/export/file", true},        {"/messages", true},
      {"/messages_de", true},        {"/greeting", true},
      {"/waitForCD", true},          {"/.accounts.swp", true},
      {"/x/.hidden", true},          {"/a..b.html", false},
      {"/x/b..", false},             {"/../x", true},
      {"/a/../b", true},             {"/a/..", true},
      {"/..", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HTTPServer::isRefused(config(), String(c.uri)), c.refused) << c.uri;
  }
}

}  // namespace

// The files and pages the web server keeps between requests: a file is read again when it
// changes, and a page is handed out again only while everything it shows is the same.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "FakeStatusSource.h"
#include "TestSockets.h"
#include "WebTestConfig.h"
#include "core/SocketInputStream.h"
#include "web/HTTPRequest.h"
#include "web/HTTPServer.h"
#include "web/PageCache.h"
#include "web/Status.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using webtest::drive;

class PageCacheTest : public webtest::WebFixture {
 protected:
  void SetUp() override {
    useConfig("CDwriters=0,0,0\n");
    source.storeSnapshot = StoreSnapshot{};
    status.setSource(&source);
    // Files are trusted by their identity at once, as they are once they have settled: the
    // tests change them with a size of their own each time. Every page is checked: the
    // tests change what it shows at once.
    status.pageCache().setSettleTime(std::chrono::nanoseconds(0));
    status.pageCache().setUncheckedTime(std::chrono::nanoseconds(0));
  }

  std::string path(const std::string& name) const { return configDir() + "/" + name; }

  /// The status page for a request with `headers`.
  std::shared_ptr<const std::string> statusPage(const std::string& headers = "") {
    SocketPair pair;
    pair.send("GET /status.html HTTP/1.0\r\n" + headers + "\r\n");
    pair.closeFar();
    SocketInputStream input(pair.near());
    HTTPRequest request(log(), input);
    return HTTPServer::buildSharedPage(status, String(configDir() + "/"), request,
                                       String("/status.html"), String(path("status.html")), 0);
  }

  /// Two status pages in a row that are the same page kept (the clock's second is one of
  /// their inputs: one pair of three lies within one second). Null when none was kept.
  std::shared_ptr<const std::string> keptPage(const std::string& headers = "") {
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto first = statusPage(headers);
      auto second = statusPage(headers);
      EXPECT_EQ(*first, *second);
      if (first == second) return second;
    }
    return nullptr;
  }

  webtest::FakeSource source;
  Status status{config(), log()};
};

TEST_F(PageCacheTest, AFileIsReadAgainOnlyOnceItChanged) {
  PageCache cache;
  cache.setSettleTime(std::chrono::nanoseconds(0));
  writeWebFile("page.html", "one");
  auto first = cache.file(path("page.html"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "one");
  EXPECT_EQ(cache.file(path("page.html"))->generation, first->generation);

  // Rewritten in place, and replaced by another file of the same size.
  writeWebFile("page.html", "three");
  auto rewritten = cache.file(path("page.html"));
  EXPECT_EQ(rewritten->text, "three");
  EXPECT_NE(rewritten->generation, first->generation);
  writeWebFile("other.html", "four!");
  std::filesystem::rename(path("other.html"), path("page.html"));
  EXPECT_EQ(cache.file(path("page.html"))->text, "four!");

  std::filesystem::remove(path("page.html"));
  EXPECT_EQ(cache.file(path("page.html")), nullptr);
  std::filesystem::create_directories(path("page.html"));
  EXPECT_EQ(cache.file(path("page.html")), nullptr);

  // A catalogue comes with the index of its keys.
  writeWebFile("messages", "Size = Size\nUser = User\n");
  auto catalogue = cache.file(path("messages"), true);
  EXPECT_EQ(catalogue->index.size(), 2u);
  EXPECT_EQ(catalogue->index.at("User"), 12u);
}

TEST_F(PageCacheTest, AFileThatHasJustChangedIsReadEachTime) {
  PageCache cache;
  writeWebFile("page.html", "fresh");
  auto first = cache.file(path("page.html"));
  auto second = cache.file(path("page.html"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->text, "fresh");
  EXPECT_NE(first->generation, second->generation);
}

// A burn's progress, a new template and a new catalogue show on the very next page.
TEST_F(PageCacheTest, TheStatusPageIsBuiltAgainWhenWhatItShowsChanges) {
  writeWebFile("status.html", "<html><body><i18n>Writers</i18n>: <!-- writers --></body></html>");
  source.writers[0] = drive(DriveState::Writing, 10);
  auto kept = keptPage();
  ASSERT_TRUE(kept) << "the same page was never handed out twice";
  EXPECT_THAT(*kept, HasSubstr("&nbsp;10%"));

  source.writers[0].percent = 11;
  EXPECT_THAT(*statusPage(), HasSubstr("&nbsp;11%"));
  source.writers[0] = drive(DriveState::Free);
  EXPECT_THAT(*statusPage(), HasSubstr(">free</td>"));

  writeWebFile("status.html", "<html><body>Burners: <!-- writers --></body></html>");
  EXPECT_THAT(*statusPage(), HasSubstr("Burners: <tr>"));
  writeWebFile("status.html", "<html><body><i18n>Writers</i18n>, <!-- writers --></body></html>");
  writeWebFile("messages", "Writers = Drives\n");
  EXPECT_THAT(*statusPage(), HasSubstr("Drives, <tr>"));
  writeWebFile("messages", "Writers = Burners\n");
  EXPECT_THAT(*statusPage(), HasSubstr("Burners, <tr>"));
}

// A page found current is handed out again unchecked only for a moment, within the same
// second of the clock, and only when it was kept as such.
TEST_F(PageCacheTest, APageIsHandedOutUncheckedOnlyForAMomentAfterItWasFoundCurrent) {
  PageCache cache;
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  const auto moment = PageCache::kUnchecked;
  const time_t second = 1000;
  auto page = std::make_shared<const std::string>("page");
  cache.keep("kind", "inputs", page, t0, second, true);
  EXPECT_EQ(cache.recentPage("kind", t0, second), page);
  EXPECT_EQ(cache.recentPage("kind", t0 + moment / 2, second), page);
  EXPECT_EQ(cache.recentPage("kind", t0 + moment, second), nullptr);
  EXPECT_EQ(cache.recentPage("kind", t0 + moment / 2, second + 1), nullptr);
  EXPECT_EQ(cache.recentPage("kind", t0 - moment / 2, second), nullptr);
  EXPECT_EQ(cache.recentPage("other kind", t0, second), nullptr);

  // Found current again (the same inputs) later: the moment starts anew; other inputs find
  // nothing.
  const auto t1 = t0 + 5 * moment;
  EXPECT_EQ(cache.page("kind", "other inputs", t1), nullptr);
  EXPECT_EQ(cache.recentPage("kind", t1, second), nullptr);
  EXPECT_EQ(cache.page("kind", "inputs", t1), page);
  EXPECT_EQ(cache.recentPage("kind", t1 + moment / 2, second), page);

  // Kept to be checked every time: never handed out unchecked.
  cache.keep("checked", "inputs", page, t0, second, false);
  EXPECT_EQ(cache.recentPage("checked", t0, second), nullptr);
  EXPECT_EQ(cache.page("checked", "inputs", t0), page);
}

// A page that reports the configuration's error is built at every request, whatever the
// moment: the next request after the mend shows the tables.
TEST_F(PageCacheTest, AnErrorPageIsCheckedAtEveryRequest) {
  status.pageCache().setUncheckedTime(std::chrono::hours(1));
  writeWebFile("status.html", "<html><body><!-- status --><!-- writers --></body></html>");
  source.storeSnapshot.reset();
  EXPECT_THAT(*statusPage(), HasSubstr("Problem: store == NULL"));
  EXPECT_THAT(*statusPage(), HasSubstr("Problem: store == NULL"));
  source.storeSnapshot = StoreSnapshot{};
  source.writers[0] = drive(DriveState::Writing, 40);
  const time_t before = std::time(nullptr);
  EXPECT_THAT(*statusPage(), HasSubstr("&nbsp;40%"));
  // A sound page is handed out unchecked for the moment (here: an hour) within its second.
  source.writers[0].percent = 41;
  const std::string next = *statusPage();
  if (std::time(nullptr) == before) {
    EXPECT_THAT(next, HasSubstr("&nbsp;40%"));
  }
}

// Requests that differ in what the page shows of them get pages of their own.
TEST_F(PageCacheTest, EachKindOfRequestHasItsOwnPage) {
  writeWebFile("status.html", "<html><body>@SERVER@ @LOCALES@ <i18n>free</i18n></body></html>");
  writeWebFile("messages_de", "free = frei\n");
  const std::string german = "Host: de.example\r\nAccept-Language: de\r\n";
  const std::string french = "Host: fr.example\r\nAccept-Language: fr\r\n";
  for (int round = 0; round < 2; ++round) {
    EXPECT_THAT(*statusPage(german), HasSubstr("de.example de frei"));
    EXPECT_THAT(*statusPage(french), HasSubstr("fr.example fr free"));
    EXPECT_THAT(*statusPage(), HasSubstr("@SERVER@  free"));
  }
  ASSERT_TRUE(keptPage(german));
  EXPECT_THAT(*keptPage(german), HasSubstr("de.example de frei"));
}

// A page that numbers the status pages, or counts the strings of the process, is new each
// time.
TEST_F(PageCacheTest, PagesShowingCountersAreNeverHandedOutTwice) {
  writeWebFile("status.html", "<html><body>page @STATUSNO@</body></html>");
  auto first = statusPage();
  auto second = statusPage();
  EXPECT_NE(*first, *second);
  EXPECT_THAT(*second, HasSubstr("page " + std::to_string(status.statusPagesServed())));

  writeWebFile("status.html", "<html><body><!-- StringBufferNo --> strings</body></html>");
  EXPECT_NE(statusPage(), statusPage());
}

}  // namespace

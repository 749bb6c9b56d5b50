// The web pages of the real daemon over TCP, with the installation web root of share/: the
// pages in two languages, the refused paths, escaping, the request deadline, kept
// connections, the status port, the hand-over of a native client with what it sent along,
// and the configuration error page that clears once the administrator has fixed the
// directories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "daemon/DaemonFixture.h"
#include "web/HTTPServer.h"
#include "web/StatusServer.h"

#ifndef KILN_SHARE_DIR
#error "KILN_SHARE_DIR must name the installation web root"
#endif

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class WebDaemonTest : public DaemonFixture {
 protected:
  void SetUp() override {
    std::filesystem::copy(KILN_SHARE_DIR, daemon.configDir(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
  }

  /// The whole answer to `request` on a fresh connection to `port` (default: the main port).
  std::string ask(const std::string& request, int port = 0) {
    int fd = connectTo(port == 0 ? daemon.port() : port);
    DaemonProcess::sendAll(fd, request);
    bool closed = false;
    std::string answer = DaemonProcess::receiveAll(fd, &closed);
    ::close(fd);
    EXPECT_TRUE(closed) << "the daemon did not close after its answer";
    return answer;
  }
  std::string get(const std::string& uri, const std::string& headers = "") {
    return ask("GET " + uri + " HTTP/1.0\r\n" + headers + "\r\n");
  }
  static std::string statusLine(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
  }
  static std::string body(const std::string& answer) {
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
  }
  /// One answer read from `fd`: the header block and as many bytes of body as its
  /// Content-Length says (none for a HEAD); empty when the connection ends or stays silent
  /// for five seconds before the answer is whole. What came after the answer (the next
  /// answer, to requests sent together) stays in `rest` for the next call.
  static std::string readAnswer(int fd, std::string& rest, bool head = false) {
    std::string answer = std::move(rest);
    rest.clear();
    size_t whole = std::string::npos;
    for (;;) {
      const size_t end = answer.find("\r\n\r\n");
      if (whole == std::string::npos && end != std::string::npos) {
        const size_t length = answer.find("\r\nContent-Length: ");
        size_t bytes = 0;
        if (length != std::string::npos && length < end && !head) {
          bytes = std::stoul(answer.substr(length + 18));
        }
        whole = end + 4 + bytes;
      }
      if (whole != std::string::npos && answer.size() >= whole) break;
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 5000) <= 0) return "";
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return "";
      answer.append(buf, static_cast<size_t>(n));
    }
    rest = answer.substr(whole);
    answer.resize(whole);
    return answer;
  }
  static std::string readAnswer(int fd, bool head = false) {
    std::string rest;
    std::string answer = readAnswer(fd, rest, head);
    EXPECT_EQ(rest, "") << "bytes beyond the answer";
    return answer;
  }
  int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "cannot connect to port " << port;
    }
    return fd;
  }
};

TEST_F(WebDaemonTest, PagesInEnglishAndGerman) {
  daemon.addConfigLine("CDwriters=0,0,0");
  daemon.start();
  std::string english = get("/", "Accept-Language: en, de;q=0.5\r\n");
  EXPECT_EQ(statusLine(english), "HTTP/1.0 200 OK");
  EXPECT_THAT(english, HasSubstr("Content-Type: text/html\r\n"));
  EXPECT_THAT(english, HasSubstr("<html lang=\"en\">"));
  EXPECT_THAT(english, HasSubstr("<h2>Writers</h2>"));
  EXPECT_THAT(english, HasSubstr(">free</td>"));
  EXPECT_THAT(english, Not(HasSubstr("<i18n>")));

  std::string german = get("/status.html", "Accept-Language: de-de, de;q=0.8, en;q=0.5\r\n");
  EXPECT_THAT(german, HasSubstr("<html lang=\"de\">"));
  EXPECT_THAT(german, HasSubstr("<h2>Brenner</h2>"));
  EXPECT_THAT(german, HasSubstr(">frei</td>"));
  EXPECT_THAT(german, HasSubstr("Größe"));

  std::string about = get("/about.html", "Accept-Language: de\r\n");
  EXPECT_EQ(statusLine(about), "HTTP/1.0 200 OK");
  EXPECT_THAT(about, HasSubstr("<h1 align=\"center\">Kilnhost 2.5.1</h1>"));
  EXPECT_THAT(about, HasSubstr("Übersetzung"));
  EXPECT_THAT(about, HasSubstr("<nav>"));  // the header fragment

  std::string config = get("/config.html");
  EXPECT_EQ(statusLine(config), "HTTP/1.0 200 OK");
  EXPECT_THAT(config, HasSubstr("<h1># Configuration of Kilnhost</h1>"));
  EXPECT_THAT(config, HasSubstr("portNo = " + std::to_string(daemon.port()) + "<br>"));
  EXPECT_THAT(config, Not(HasSubstr("user = ")));
}

// Where the text is ours, the German pages are German: the about page's notice, the
// configuration page's headings, the sizes; the footer holds no counters and no link that
// leads nowhere.
TEST_F(WebDaemonTest, GermanPagesAndAFooterWithoutCounters) {
  daemon.start();
  const std::string de = "Accept-Language: de\r\n";
  std::string about = get("/about.html", de);
  EXPECT_THAT(about, HasSubstr("OHNE JEDE GEWÄHRLEISTUNG"));
  EXPECT_THAT(about, HasSubstr("Die Kilnhost-Entwickler"));
  EXPECT_THAT(about, Not(HasSubstr("WARRANTY")));
  std::string config = get("/config.html", de);
  EXPECT_THAT(config, HasSubstr("<h1># Konfiguration von Kilnhost</h1>"));
  for (const char* heading : {"# 1. Funktionen", "# 3. Verzeichnisse", "# 6. Programme",
                              "# 7. Optionen"}) {
    EXPECT_THAT(config, HasSubstr(std::string("<h2>") + heading + "</h2>"));
  }
  EXPECT_THAT(config, HasSubstr("portNo = "));  // the items keep their names
  for (const std::string& page : {about, config, get("/status.html", de), get("/status.html")}) {
    EXPECT_THAT(page, Not(HasSubstr("<i18n>")));
    EXPECT_THAT(page, Not(HasSubstr("kilnhost.example.org")));  // the placeholder home page
    const std::string footer = page.substr(page.find("<footer>"));
    EXPECT_THAT(footer, Not(HasSubstr("<a ")));
  }
  std::string status = get("/status.html", de);
  EXPECT_THAT(status, Not(HasSubstr("Zeichenketten")));
  EXPECT_THAT(status, Not(HasSubstr("Statusseite")));
  EXPECT_THAT(get("/status.html"), Not(HasSubstr("Strings")));
}

// The about page names every tool the checks found, the DVD tools and the verify program
// among them.
TEST_F(WebDaemonTest, AboutPageListsTheToolsTheServerFound) {
  daemon.addConfigLine("DVDSupport=true");
  daemon.addConfigLine("verify=true");
  daemon.start();
  std::string about = get("/about.html");
  for (const char* tool : {">cdrecord</a> ", ">growisofs</a> ", ">dvd+rw-format</a> ",
                           "Kilncheck "}) {
    EXPECT_THAT(about, HasSubstr(tool)) << about;
  }
  // Where the verify program was found.
  EXPECT_THAT(about, HasSubstr("Kilncheck " + daemon.program("Kilncheck")));
}

TEST_F(WebDaemonTest, HeadSendsTheLengthAndNoBody) {
  daemon.start();
  const std::string file = "/Pyrecraft/i18n/Messages_en.properties";
  std::string head = ask("HEAD " + file + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(statusLine(head), "HTTP/1.0 200 OK");
  EXPECT_THAT(head, HasSubstr("Content-Length: " +
                              std::to_string(std::filesystem::file_size(daemon.configDir() + file)) +
                              "\r\n"));
  EXPECT_EQ(body(head), "");

  std::string page = ask("HEAD /status.html HTTP/1.0\r\n\r\n");
  EXPECT_THAT(page, HasSubstr("Content-Length: "));
  EXPECT_EQ(body(page), "");
  EXPECT_TRUE(daemon.waitForOutput("\"HEAD /status.html HTTP/1.0\" 200 0"));
  get("/status.html");
  EXPECT_TRUE(daemon.waitForOutput("\"GET /status.html HTTP/1.0\" 200 "));
  EXPECT_THAT(daemon.output(), Not(HasSubstr("\"GET /status.html HTTP/1.0\" 200 0\n")));
}

TEST_F(WebDaemonTest, DaemonsOwnFilesAndPathsOutsideAreRefused) {
  // The log directory inside the web root, as a demo may have it.
  const std::string logDir = daemon.configDir() + "/log";
  std::filesystem::create_directories(logDir);
  daemon.addConfigLine("logDir=" + logDir);
  std::filesystem::create_directories(daemon.configDir() + "/x");
  std::ofstream(daemon.configDir() + "/x/index.html") << "<p>x index</p>";
  std::ofstream(daemon.configDir() + "/accounts.new") << "bob:secret:bob@example.org\n";
  std::ofstream(logDir + "/sessions") << "";
  std::ofstream(daemon.configDir() + "/a..b.html") << "<p>two dots in a name</p>";
  daemon.start();
  ASSERT_TRUE(std::filesystem::exists(daemon.configDir() + "/accounts"));

  for (const char* uri : {"/accounts", "//accounts", "/./accounts", "/accounts.new", "/config",
                          "/../etc/passwd", "/greeting", "/waitForCD", "/messages_de",
                          "/log/sessions", "/x/../accounts"}) {
    EXPECT_EQ(statusLine(get(uri)), "HTTP/1.0 404 Not Found") << uri;
  }
  EXPECT_THAT(get("/x/"), HasSubstr("<p>x index</p>"));
  EXPECT_EQ(statusLine(get("/config.html")), "HTTP/1.0 200 OK");
  EXPECT_EQ(statusLine(get("/Pyrecraft/i18n/Messages_de.properties")), "HTTP/1.0 200 OK");
  EXPECT_THAT(get("/a..b.html"), HasSubstr("<p>two dots in a name</p>"));
}

// A daemon directory below the web root serves no language variant either: the request
// names a page that is not there, the variant the browser's language picks is a file of the
// daemon's. An ordinary directory beside it serves its variants.
TEST_F(WebDaemonTest, LanguageVariantsInTheDaemonsDirectoriesAreNeverServed) {
  const std::string logDir = daemon.configDir() + "/log";
  const std::string spoolDir = daemon.configDir() + "/spool";
  std::filesystem::create_directories(logDir);
  std::filesystem::create_directories(spoolDir);
  daemon.addConfigLine("logDir=" + logDir);
  daemon.addConfigLine("spoolDir=" + spoolDir);
  std::filesystem::create_directories(daemon.configDir() + "/pages");
  for (const std::string& dir : {logDir, spoolDir, daemon.configDir() + "/pages"}) {
    std::ofstream(dir + "/diary_de.html") << "<p>a diary in German</p>";
  }
  daemon.start();
  for (const std::string uri : {"/log/diary.html", "/spool/diary.html", "/./spool//diary.html"}) {
    for (const char* language : {"de", "de-AT, de;q=0.5"}) {
      std::string answer = get(uri, std::string("Accept-Language: ") + language + "\r\n");
      EXPECT_EQ(statusLine(answer), "HTTP/1.0 404 Not Found") << uri << " " << language;
      EXPECT_THAT(answer, Not(HasSubstr("in German"))) << uri << " " << language;
    }
  }
  EXPECT_THAT(get("/pages/diary.html", "Accept-Language: de\r\n"),
              HasSubstr("<p>a diary in German</p>"));
}

// Editors and tools leave copies of the daemon's own files beside them: each is refused like
// the file itself, and so is a configuration file of another name with its copies, while a
// page beside them is served.
TEST_F(WebDaemonTest, CopiesOfTheDaemonsOwnFilesAreRefused) {
  // The configuration under a name of the administrator's choosing.
  const std::string siteConfig = daemon.configDir() + "/site.conf";
  daemon.setEnv("KilnhostConfig=" + siteConfig);
  daemon.writeConfig();
  std::filesystem::copy_file(daemon.configFile(), siteConfig);
  std::ofstream(siteConfig, std::ios::app) << "organization=Read from site.conf\n";
  const char* copies[] = {"greeting~",   "greeting.bak",  "waitForCD.bak", "waitForCD~",
                          "config.new",  "config~",       "site.conf",     "site.conf~",
                          "site.conf.bak", "site.conf.dpkg-old", "accounts~", "accounts.bak"};
  for (const char* name : copies) {
    if (!std::filesystem::exists(daemon.configDir() + "/" + name)) {
      std::ofstream(daemon.configDir() + "/" + name) << "portNo=1\nbob:secret\n";
    }
  }
  std::ofstream(daemon.configDir() + "/notes.txt") << "served\n";
  daemon.start();
  ASSERT_THAT(get("/config.html"), HasSubstr("Read from site.conf"));

  for (const char* name : copies) {
    EXPECT_EQ(statusLine(get(std::string("/") + name)), "HTTP/1.0 404 Not Found") << name;
  }
  // What the rule must leave alone: a file of another name in the same directory.
  std::string notes = get("/notes.txt");
  EXPECT_EQ(statusLine(notes), "HTTP/1.0 200 OK");
  EXPECT_EQ(body(notes), "served\n");
}

// The virtual drive keeps its disc images, settings and manifests in vdrive/ beside the
// configuration file unless KilnhostVdrive names another place; with the configuration in
// the web root that is inside it. None of its files is a page, however it is reached.
TEST_F(WebDaemonTest, TheVirtualDrivesDirectoryIsNeverServed) {
  struct Case {
    const char* what;
    std::string stateDir;  // KilnhostVdrive, empty for the default beside the configuration
    std::string uriDir;    // where the state directory appears in the web root
    std::string link;      // a link in the web root to the state directory, when not empty
  };
  const std::string outside = daemon.root() + "/elsewhere/vdrive";
  const Case cases[] = {
      {"beside the configuration", "", "/vdrive", ""},
      {"named by KilnhostVdrive in the web root", daemon.configDir() + "/drives", "/drives", ""},
      {"reached through a link", outside, "/pub", daemon.configDir() + "/pub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string state =
        c.stateDir.empty() ? daemon.configDir() + "/vdrive" : c.stateDir;
    std::filesystem::create_directories(state + "/out");
    std::ofstream(state + "/out/disc-0001.iso") << "the burned image";
    std::ofstream(state + "/settings") << "pace 0\n";
    std::ofstream(state + "/out/disc-0001.manifest") << "a manifest\n";
    std::ofstream(state + "/index.html") << "<p>a page in the state directory</p>";
    if (!c.link.empty()) std::filesystem::create_directory_symlink(state, c.link);
    // An ordinary directory with the same files beside it is served: the refusal is of
    // the state directory, not of the names.
    std::filesystem::create_directories(daemon.configDir() + "/pages/out");
    std::ofstream(daemon.configDir() + "/pages/out/disc-0001.iso") << "a published image";

    daemon.setEnv("KilnhostVdrive=" + c.stateDir);
    daemon.start();
    for (const std::string file :
         {"/out/disc-0001.iso", "/settings", "/out/disc-0001.manifest", "/index.html", "/",
          "/out/", "/./out//disc-0001.iso"}) {
      std::string answer = get(c.uriDir + file);
      EXPECT_EQ(statusLine(answer), "HTTP/1.0 404 Not Found") << c.uriDir + file;
      EXPECT_THAT(answer, Not(HasSubstr("the burned image")));
    }
    EXPECT_EQ(statusLine(get("/pages/out/disc-0001.iso")), "HTTP/1.0 200 OK");
    daemon.stop();
    std::filesystem::remove_all(state);
    if (!c.link.empty()) std::filesystem::remove(c.link);
  }
}

TEST_F(WebDaemonTest, ClientValuesAreEscapedOnThePage) {
  std::ofstream(daemon.logDir() + "/sessions")
      << "20261220 10:00:00 <script>alert(1)</script> 00:00:00 00:01:00    2048000 S OK\n";
  daemon.start();
  std::string page = get("/status.html?interval=30", "Host: <script>h\r\n");
  EXPECT_THAT(page, Not(HasSubstr("<script>")));
  EXPECT_THAT(page, HasSubstr(">&lt;script&gt;alert(1)&lt;/script&gt;</td>"));
  EXPECT_THAT(page, HasSubstr("<meta http-equiv=\"Refresh\" content=\"30; url=http://&lt;script&gt;h:" +
                              std::to_string(daemon.port()) + "/status.html?interval=30\">"));
  EXPECT_THAT(get("/status.html?interval=0", "Host: h\r\n"),
              Not(HasSubstr("http-equiv=\"Refresh\"")));
}

TEST_F(WebDaemonTest, IncompleteRequestsAreClosedAtTheDeadline) {
  daemon.useStatusPort();
  daemon.setEnv("KilnhostRequestMilliseconds=300");
  daemon.start();
  const int statusPort = daemon.statusPort();

  // A peer that sends one byte and falls silent, and one that trickles a header line.
  int silent = daemon.rawConnect();
  DaemonProcess::sendAll(silent, "G");
  int trickling = daemon.rawConnect();
  DaemonProcess::sendAll(trickling, "GET / HTTP/1.0\r\n");
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int i = 0; i < 100 && !stop; ++i) {
      if (::send(trickling, "X", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  for (int fd : {silent, trickling}) {
    bool closed = false;
    std::string answer =
        DaemonProcess::receiveAll(fd, &closed, std::chrono::milliseconds(4000));
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer, "");
  }
  stop = true;
  trickle.join();
  ::close(silent);
  ::close(trickling);
  EXPECT_TRUE(daemon.waitForOutput("Exception: request not complete within 1 seconds"));

  // The status port's single thread is not held either: after a silent peer the next
  // request is answered.
  int held = connectTo(statusPort);
  std::string next = ask("GET / HTTP/1.0\r\nHost: h\r\n\r\n", statusPort);
  EXPECT_EQ(statusLine(next), "HTTP/1.0 301 Moved Permanently");
  ::close(held);
  EXPECT_EQ(statusLine(get("/status.html")), "HTTP/1.0 200 OK");
}

// A client that asks to keep the connection gets every answer on it, each saying so, until
// it asks to close; HTTP/1.0 without "keep-alive" and a request with a body close at once.
TEST_F(WebDaemonTest, KeptConnectionAnswersEveryRequestUntilTheClientAsksToClose) {
  daemon.addConfigLine("CDwriters=0,0,0");
  daemon.start();
  int fd = connectTo(daemon.port());
  const struct {
    const char* request;
    const char* statusLine;
    bool head;
  } kept[] = {
      {"GET /status.html HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.0 200 OK", false},
      {"HEAD /status.html HTTP/1.1\r\n\r\n", "HTTP/1.0 200 OK", true},
      {"GET /nothing.html HTTP/1.1\r\n\r\n", "HTTP/1.0 404 Not Found", false},
      {"GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK", false},
      // A file after its header, in pieces.
      {"GET /Pyrecraft/i18n/Messages_de.properties HTTP/1.1\r\n\r\n", "HTTP/1.0 200 OK", false},
  };
  std::vector<std::string> answers;
  for (const auto& k : kept) {
    SCOPED_TRACE(k.request);
    DaemonProcess::sendAll(fd, k.request);
    answers.push_back(readAnswer(fd, k.head));
    EXPECT_EQ(statusLine(answers.back()), k.statusLine);
    EXPECT_THAT(answers.back(), HasSubstr("\r\nConnection: keep-alive\r\n"));
  }
  EXPECT_THAT(answers.front(), HasSubstr("<h2>Writers</h2>"));
  std::ifstream file(daemon.configDir() + "/Pyrecraft/i18n/Messages_de.properties");
  EXPECT_EQ(body(answers.back()), std::string(std::istreambuf_iterator<char>(file), {}));
  // Two requests in one packet are answered in turn.
  DaemonProcess::sendAll(fd, "GET /status.html HTTP/1.1\r\n\r\nGET /status.html HTTP/1.1\r\n"
                             "Connection: close\r\n\r\n");
  std::string rest;
  EXPECT_THAT(readAnswer(fd, rest), HasSubstr("\r\nConnection: keep-alive\r\n"));
  std::string last = readAnswer(fd, rest);
  EXPECT_EQ(statusLine(last), "HTTP/1.0 200 OK");
  EXPECT_THAT(last, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_EQ(rest, "");
  bool closed = false;
  EXPECT_EQ(DaemonProcess::receiveAll(fd, &closed, std::chrono::seconds(5)), "");
  EXPECT_TRUE(closed);
  ::close(fd);
  EXPECT_TRUE(daemon.waitForOutput("\"GET /metrics HTTP/1.0\" 200 "));

  for (const char* once : {"GET /status.html HTTP/1.0\r\n\r\n",
                           "GET /status.html HTTP/1.1\r\nContent-Length: 2\r\n\r\nGE"}) {
    SCOPED_TRACE(once);
    std::string answer = ask(once);
    EXPECT_EQ(statusLine(answer), "HTTP/1.0 200 OK");
    EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
  }
}

// A kept connection whose client sends nothing more is closed after the wait, quietly: the
// connection does not hold its thread, and the peer is not taken for a native client.
TEST_F(WebDaemonTest, KeptConnectionThatFallsSilentIsClosed) {
  daemon.setEnv(std::string(HTTPServer::kKeepAliveVariable) + "=300");
  daemon.start();
  int fd = connectTo(daemon.port());
  DaemonProcess::sendAll(fd, "GET /status.html HTTP/1.1\r\n\r\n");
  EXPECT_THAT(readAnswer(fd), HasSubstr("\r\nConnection: keep-alive\r\n"));
  bool closed = false;
  EXPECT_EQ(DaemonProcess::receiveAll(fd, &closed, std::chrono::seconds(20)), "");
  EXPECT_TRUE(closed);
  ::close(fd);
  // A client that closes its kept connection is no error either.
  fd = connectTo(daemon.port());
  DaemonProcess::sendAll(fd, "GET /status.html HTTP/1.1\r\n\r\n");
  EXPECT_THAT(readAnswer(fd), HasSubstr("\r\nConnection: keep-alive\r\n"));
  ::close(fd);
  EXPECT_EQ(statusLine(get("/status.html")), "HTTP/1.0 200 OK");
  EXPECT_THAT(daemon.output(), Not(HasSubstr("Exception")));
  EXPECT_THAT(daemon.output(), Not(HasSubstr("connected")));
}

// Kept connections never crowd out clients: with the connections at the interpreters' limit
// an answer closes its connection.
TEST_F(WebDaemonTest, ConnectionsAreNotKeptBeyondTheConnectionLimit) {
  daemon.addConfigLine("maxOpenConnections=1");
  daemon.start();
  auto client = daemon.client();
  ASSERT_TRUE(daemon.greeting().ok);
  std::string full = ask("GET /status.html HTTP/1.1\r\n\r\n");
  EXPECT_EQ(statusLine(full), "HTTP/1.0 200 OK");
  EXPECT_THAT(full, HasSubstr("\r\nConnection: close\r\n"));

  client->command("quit");
  client.reset();
  // The interpreter counts itself out as it ends, shortly after "quit".
  bool kept = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!kept && std::chrono::steady_clock::now() < end) {
    int fd = connectTo(daemon.port());
    DaemonProcess::sendAll(fd, "GET /status.html HTTP/1.1\r\n\r\n");
    kept = readAnswer(fd).find("\r\nConnection: keep-alive\r\n") != std::string::npos;
    ::close(fd);
    if (!kept) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(kept);
}

TEST_F(WebDaemonTest, StatusPortRedirectsToTheMainPort) {
  daemon.useStatusPort();
  daemon.start();
  const int statusPort = daemon.statusPort();
  const std::string main = std::to_string(daemon.port());
  const struct {
    const char* host;
    std::string location;
  } cases[] = {
      {"Host: kiln.example:8080\r\n", "http://kiln.example:" + main},
      {"", "http://127.0.0.1:" + main},
      {"Host: <script>\r\n", "http://127.0.0.1:" + main},
  };
  for (const auto& c : cases) {
    std::string answer = ask(std::string("GET /any/page HTTP/1.0\r\n") + c.host + "\r\n", statusPort);
    EXPECT_EQ(statusLine(answer), "HTTP/1.0 301 Moved Permanently") << c.host;
    EXPECT_THAT(answer, HasSubstr("\r\nLocation: " + c.location + "\r\n")) << c.host;
  }
}

// Peers that began a request on the status port and fell silent hold up no other: a scrape
// of the metrics is answered while they are still connected, long before their deadline.
TEST_F(WebDaemonTest, StalledRequestsOnTheStatusPortHoldUpNoOther) {
  daemon.useStatusPort();
  daemon.start();
  const int statusPort = daemon.statusPort();
  std::vector<int> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(connectTo(statusPort));
    DaemonProcess::sendAll(stalled.back(), "GET /metrics HTTP/1.0\r\n");
  }
  const std::string metrics = ask("GET /metrics HTTP/1.0\r\n\r\n", statusPort);
  EXPECT_EQ(statusLine(metrics), "HTTP/1.0 200 OK");
  EXPECT_THAT(metrics, HasSubstr("\nkilnhost_jobs_total{"));
  EXPECT_EQ(statusLine(ask("GET / HTTP/1.0\r\n\r\n", statusPort)),
            "HTTP/1.0 301 Moved Permanently");
  for (int fd : stalled) {
    // Neither answered nor closed yet.
    pollfd pfd{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 0), 0) << "a stalled peer was let go before the others' answers";
    ::close(fd);
  }
}

// The status port's threads are bounded: with as many stalled peers as it serves at once,
// the next connection is closed unanswered; once they have gone, it answers again.
TEST_F(WebDaemonTest, TheStatusPortServesABoundedNumberAtOnce) {
  daemon.useStatusPort();
  daemon.start();
  const int statusPort = daemon.statusPort();
  std::vector<int> stalled;
  for (int i = 0; i < StatusServer::kMaxConnections; ++i) {
    stalled.push_back(connectTo(statusPort));
    DaemonProcess::sendAll(stalled.back(), "G");
  }
  EXPECT_EQ(ask("GET /metrics HTTP/1.0\r\n\r\n", statusPort), "");
  for (int fd : stalled) ::close(fd);
  // Their threads end as they see the close.
  std::string answer;
  for (int i = 0; i < 200 && answer.empty(); ++i) {
    answer = ask("GET /metrics HTTP/1.0\r\n\r\n", statusPort);
    if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(statusLine(answer), "HTTP/1.0 200 OK");
}

// A status port that another program holds when the daemon starts: the test's daemon moves
// to a fresh one rather than the test talking to the other program.
TEST_F(WebDaemonTest, StatusPortTakenBeforeTheStartIsReplaced) {
  daemon.useStatusPort();
  const int taken = daemon.statusPort();
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(taken));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  daemon.start();
  EXPECT_NE(daemon.statusPort(), taken);
  EXPECT_TRUE(DaemonProcess::listensOn(daemon.pid(), daemon.statusPort()));
  EXPECT_FALSE(DaemonProcess::listensOn(daemon.pid(), taken));
  EXPECT_EQ(statusLine(ask("GET / HTTP/1.0\r\n\r\n", daemon.statusPort())),
            "HTTP/1.0 301 Moved Permanently");
  ::close(holder);
}

// Commands sent in the same packet as the "KILN" line are not lost.
TEST_F(WebDaemonTest, CommandsAfterKilnInOnePacketReachTheInterpreter) {
  daemon.start();
  int fd = daemon.rawConnect();
  DaemonProcess::sendAll(fd, "KILN\r\nnoop\nquit\n");
  EXPECT_EQ(DaemonProcess::readReply(fd, std::chrono::seconds(5)).final, "OK connected");
  EXPECT_THAT(DaemonProcess::readReply(fd, std::chrono::seconds(5)).final, StartsWith("OK"));
  EXPECT_THAT(DaemonProcess::readReply(fd, std::chrono::seconds(5)).final, StartsWith("OK"));
  bool closed = false;
  DaemonProcess::receiveAll(fd, &closed, std::chrono::seconds(5));
  EXPECT_TRUE(closed);
  ::close(fd);
}

TEST_F(WebDaemonTest, ConfigurationErrorPageClearsOnceTheDirectoriesExist) {
  // Started as root, the daemon makes homeDir/bin for its tool copies before any check, so
  // homeDir goes missing only after the start; logDir is missing from the beginning.
  std::filesystem::remove_all(daemon.logDir());
  daemon.start();
  std::filesystem::remove_all(daemon.homeDir());

  std::string first = get("/");
  EXPECT_THAT(first, HasSubstr("<h2>Server Configuration Error</h2>\n<h3>homeDir " +
                               daemon.homeDir() + " does not exist</h3>"));
  EXPECT_THAT(first, HasSubstr("<table bgcolor=#E0E0E0 cellpadding=10 width=100%><tr><td>\nmkdir -p " +
                               daemon.homeDir()));
  EXPECT_THAT(first, HasSubstr("<h3>Reload this page to try again!</h3>"));
  daemon.client();
  EXPECT_FALSE(daemon.greeting().ok);
  EXPECT_THAT(daemon.greeting().text, StartsWith("server configuration error"));

  std::filesystem::create_directories(daemon.homeDir());
  EXPECT_THAT(get("/"), HasSubstr("<h3>logDir " + daemon.logDir() + " does not exist</h3>"));

  std::filesystem::create_directories(daemon.logDir());
  std::string fixed = get("/");
  EXPECT_THAT(fixed, Not(HasSubstr("Configuration Error")));
  EXPECT_THAT(fixed, Not(HasSubstr("store == NULL")));
  EXPECT_THAT(fixed, HasSubstr("<h2>Connections</h2>"));
  // The interpreter's set-up ran: a native client is admitted.
  daemon.client();
  EXPECT_TRUE(daemon.greeting().ok);
  EXPECT_EQ(daemon.greeting().text, "connected");
}

}  // namespace

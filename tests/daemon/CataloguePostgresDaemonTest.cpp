// Two daemons keeping one catalogue in PostgreSQL: a throw-away cluster made for the test (as
// a user without rights when the test runs as root), each daemon on its own virtual drive.
// Each sees the account's discs of both; another account sees none.
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "daemon/BurnDaemonSupport.h"
#include "support/Loopback.h"
#include "support/TempDir.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace burntest {
namespace {

constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

/// A PostgreSQL cluster in a temporary directory on a free port of 127.0.0.1, its unix socket
/// in that directory too; stopped and removed with the object.
class ThrowAwayCluster {
 public:
  /// False (with the reason in `failure`) when it could not be started.
  bool start(std::string& failure) {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    // initdb refuses root: the cluster belongs to nobody then.
    if (::geteuid() == 0) {
      runAs_ = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
      for (const char* sub : {"data", "sock"}) {
        std::filesystem::create_directories(dir_ / sub);
        if (::chown((dir_ / sub).c_str(), 65534, 65534) != 0) failure = "chown";
      }
      ::chown(dir_.path().c_str(), 65534, 65534);
    } else {
      std::filesystem::create_directories(dir_ / "sock");
    }
    port_ = unusedLoopbackPort();
    std::string out = commandOutput(runAs_ + kBin + std::string("/initdb -D '") + (dir_ / "data") +
                                    "' -A trust -U kiln --no-sync -E UTF8 2>&1; echo exit=$?");
    if (out.find("exit=0") == std::string::npos) {
      failure = out;
      return false;
    }
    out = commandOutput(runAs_ + kBin + "/pg_ctl -D '" + (dir_ / "data") + "' -l '" +
                        (dir_ / "server.log") + "' -w -o \"-p " + std::to_string(port_) + " -k '" +
                        (dir_ / "sock") +
                        "' -c listen_addresses=127.0.0.1 -F\" start 2>&1; echo exit=$?");
    if (out.find("exit=0") == std::string::npos) {
      failure = out + readFile(dir_ / "server.log");
      return false;
    }
    started_ = true;
    return true;
  }
  ~ThrowAwayCluster() {
    if (started_) {
      commandOutput(runAs_ + kBin + "/pg_ctl -D '" + (dir_ / "data") +
                    "' -m immediate -w stop 2>&1");
    }
  }
  std::string uri() const {
    return "postgresql://kiln@127.0.0.1:" + std::to_string(port_) + "/postgres";
  }
  std::string psql(const std::string& sql) const {
    return commandOutput(std::string(kBin) + "/psql -At -h 127.0.0.1 -p " + std::to_string(port_) +
                         " -U kiln postgres -c \"" + sql + "\" 2>&1");
  }

 private:
  TempDir dir_;
  std::string runAs_;
  int port_ = 0;
  bool started_ = false;
};

class CataloguePostgresDaemonTest : public BurnDaemonTest {
 protected:
  void SetUp() override {
    if (::access((std::string(kBin) + "/initdb").c_str(), X_OK) != 0 ||
        ::access((std::string(kBin) + "/pg_ctl").c_str(), X_OK) != 0) {
      GTEST_SKIP() << "no PostgreSQL server programs in " << kBin;
    }
    std::string failure;
    ASSERT_TRUE(cluster.start(failure)) << failure;
  }

  /// A second daemon on a virtual drive of its own, sharing the first one's accounts.
  void startOther(const std::vector<std::string>& lines) {
    const std::string state = other.path("vdrive");
    other.setEnv("KilnhostVdrive=" + state);
    const std::string control = "KilnhostVdrive='" + state + "' " + tool("kiln-vdrive");
    commandOutput(control + " reset; " + control + " set pace 0");
    std::filesystem::copy_file(daemon.configDir() + "/accounts", other.configDir() + "/accounts",
                               std::filesystem::copy_options::overwrite_existing);
    for (const std::string& line :
         {std::string("CDwriters=0,0,0"), "cdrecordPath=" + tool("cdrecord"),
          std::string("mkisofsPath=mkisofs"), std::string("mkisofsArgs=-input-charset utf-8"),
          std::string("waitForCD=1"), std::string("logLevel=3")}) {
      other.addConfigLine(line);
    }
    for (const std::string& line : lines) other.addConfigLine(line);
    other.start();
  }

  /// Makes account `name` on the first daemon; its password.
  std::string newAccount(const std::string& name) {
    auto client = anonymous();
    EXPECT_TRUE(client->command("newAccount " + name + " " + name + "@example.org").ok);
    std::smatch m;
    const std::string body = daemon.mails().back().body;
    EXPECT_TRUE(std::regex_search(body, m, std::regex("Password: ([A-Za-z0-9]+)")));
    return m[1];
  }

  static std::unique_ptr<NativeClient> login(DaemonProcess& d, const std::string& name,
                                             const std::string& password) {
    auto client = d.client();
    EXPECT_TRUE(client->command("setProtocol 3").ok);
    EXPECT_EQ(answer(client->command("login " + name + " " + password)), "OK LOGIN completed");
    return client;
  }

  static void burn(NativeClient& client, const std::string& volume, const std::string& file) {
    ASSERT_EQ(answer(client.command("newSession " + volume)), "OK ");
    ASSERT_TRUE(client.command("setVolumeID " + volume).ok);
    ASSERT_EQ(answer(putFile(client, file, "data of " + file)), "OK file stored");
    Reply r = client.command("burnSession");
    ASSERT_EQ(answer(r), "OK cdrecord success");
    for (const std::string& h : hints(r))
      EXPECT_EQ(h.find("not in the catalogue"), std::string::npos) << h;
  }

  static std::vector<std::string> volumesListed(NativeClient& client) {
    std::vector<std::string> out;
    for (const std::string& h : hints(client.command("listDiscs"))) out.push_back(words(h).at(6));
    return out;
  }

  ThrowAwayCluster cluster;
  DaemonProcess other;
};

TEST_F(CataloguePostgresDaemonTest, TwoServersShareOneCatalogue) {
  // With the web pages an installed server has: its configuration page.
  std::filesystem::copy(
      KILN_SHARE_DIR, daemon.configDir(),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  // The cluster trusts its users, so a password in the URI is only there to be kept secret.
  startBurnDaemon({"catalogue=" + cluster.uri() + "?password=not-to-be-seen"});
  const std::string alice = newAccount("alice");
  const std::string bob = newAccount("bob");
  startOther({"catalogue=" + cluster.uri()});

  auto first = login(daemon, "alice", alice);
  burn(*first, "FIRST", "one.csv");
  auto second = login(other, "alice", alice);
  burn(*second, "SECOND", "two.csv");

  // Either server answers with the discs of both, newest first.
  EXPECT_THAT(volumesListed(*first), ElementsAre("SECOND", "FIRST"));
  EXPECT_THAT(volumesListed(*second), ElementsAre("SECOND", "FIRST"));
  std::vector<std::string> found;
  for (const std::string& h : hints(first->command("findFiles *.csv"))) {
    std::vector<std::string> w = words(h);
    found.push_back(w.at(0) == "disc" ? w.at(6) : w.at(1));
  }
  EXPECT_THAT(found, ElementsAre("SECOND", "two.csv", "FIRST", "one.csv"));
  EXPECT_EQ(cluster.psql("SELECT COUNT(*) FROM discs"), "2\n");

  // Neither the log nor the configuration page shows the password.
  const std::string page =
      commandOutput("curl -s http://127.0.0.1:" + std::to_string(daemon.port()) + "/config.html");
  EXPECT_THAT(page, ::testing::HasSubstr("?password=***"));
  EXPECT_THAT(page + daemon.output() + daemon.logFile(),
              ::testing::Not(::testing::HasSubstr("not-to-be-seen")));

  // Another account, on either server, sees none of it.
  EXPECT_THAT(volumesListed(*login(daemon, "bob", bob)), IsEmpty());
  EXPECT_THAT(volumesListed(*login(other, "bob", bob)), IsEmpty());
}

}  // namespace
}  // namespace burntest

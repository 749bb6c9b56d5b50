// The kiln program over TLS against the real daemon with a certificate: a burn verified
// against the CA with a login that requireTLS lets through only over TLS, and trust on first
// use up to a certificate the daemon was given anew.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "client/TestCertificates.h"
#include "daemon/BurnDaemonSupport.h"
#include "support/CommandOutput.h"

namespace {

using testing::HasSubstr;
using testing::Not;

const Certificates& certificates() {
  static const Certificates made;
  return made;
}

class KilnTlsDaemonTest : public burntest::BurnDaemonTest {
 protected:
  struct Result {
    int status = -1;
    std::string out;  // standard output and error, in order
  };

  void SetUp() override { ASSERT_TRUE(certificates().ok()) << certificates().log(); }

  // Runs kiln with `args` against the daemon, with the variables `env` ("NAME=value ...").
  Result kiln(const std::string& args, const std::string& env = "") {
    auto [status, out] = runKiln(args, env, daemon.root());
    return {status, out};
  }

  // Puts certificate `name` and its key where the daemon's configuration names them.
  void install(const std::string& name) {
    const FakeServer::Tls files = certificates().tls(name);
    writeFile(daemon.path("tls-cert.pem"), readFile(files.certificate));
    writeFile(daemon.path("tls-key.pem"), readFile(files.key));
    ::chmod(daemon.path("tls-key.pem").c_str(), 0600);
  }

  // A daemon with the web pages (kiln reads the configuration page) serving certificate
  // `name`, and the configuration's `lines`.
  void startTlsServer(const std::string& name, std::vector<std::string> lines = {}) {
    std::filesystem::copy(KILN_SHARE_DIR, daemon.configDir(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    install(name);
    lines.push_back("tlsCertificate=" + daemon.path("tls-cert.pem"));
    lines.push_back("tlsKey=" + daemon.path("tls-key.pem"));
    startBurnDaemon(lines);
  }

  std::string knownServers() const { return daemon.path(".config/kiln/known_servers"); }
  std::string server() const { return "127.0.0.1:" + std::to_string(daemon.port()); }
};

TEST_F(KilnTlsDaemonTest, MakesAnAccountAndBurnsOverTlsVerifiedByTheCaWhereRequireTlsAsksForIt) {
  startTlsServer("signed", {"requireTLS=true"});
  const std::string ca = "KILN_CA='" + certificates().ca() + "'";
  // requireTLS refuses newAccount and login on a plain connection.
  const Result made = kiln("account new carol carol@example.org", ca);
  EXPECT_EQ(made.status, 0) << made.out;
  EXPECT_THAT(made.out, Not(HasSubstr("fingerprint")));
  const std::vector<RecordedMail> mails = daemon.mails();
  ASSERT_EQ(mails.size(), 1u);
  std::smatch password;
  ASSERT_TRUE(std::regex_search(mails[0].body, password, std::regex("Password: ([A-Z]{8})")))
      << mails[0].body;

  std::filesystem::create_directories(daemon.path("tree"));
  writeFile(daemon.path("tree/notes.txt"), "written over TLS\n");
  const Result r = kiln("burn tree", ca + " KILN_USER=carol KILN_PASSWORD=" + password[1].str());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("done: the disc is written"));
  ASSERT_TRUE(waitForDiscs(1));
  EXPECT_EQ(isoFile(discs()[0], "/notes.txt"), "written over TLS\n");
  EXPECT_THAT(daemon.output(), HasSubstr("command: <login carol *****>"));
  // Kept as a server that speaks TLS, so that kiln never reaches it in the clear.
  EXPECT_EQ(readFile(knownServers()), server() + " " + certificates().fingerprint("signed") + "\n");
}

TEST_F(KilnTlsDaemonTest, TrustsOnFirstUseThenRefusesTheCertificateTheDaemonWasGivenAnew) {
  startTlsServer("self");
  const Result first = kiln("sessions");
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_THAT(first.out, HasSubstr("SHA-256 fingerprint " + certificates().fingerprint("self")));
  EXPECT_THAT(first.out, HasSubstr("no sessions\n"));

  const Result second = kiln("sessions");
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(second.out, "no sessions\n");

  install("other");
  daemon.sendSignal(SIGHUP);
  ASSERT_TRUE(daemon.waitForOutput("reloaded\n")) << daemon.output();
  const Result changed = kiln("sessions", "KILN_USER=nobody KILN_PASSWORD=nothing");
  EXPECT_EQ(changed.status, 1);
  EXPECT_THAT(changed.out, HasSubstr("the certificate of " + server() + " has changed"));
  EXPECT_THAT(changed.out, HasSubstr("remove line 1 of " + knownServers()));
  EXPECT_THAT(daemon.output(), Not(HasSubstr("<login")));
}

}  // namespace

// A daemon without a certificate closes a handshake unanswered: kiln goes on in the clear,
// unless it knows the server as one that spoke TLS.
TEST_F(KilnTlsDaemonTest, UsesADaemonWithoutTlsInTheClearUnlessItSpokeTlsBefore) {
  std::filesystem::copy(
      KILN_SHARE_DIR, daemon.configDir(),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  startBurnDaemon();
  const Result plain = kiln("sessions");
  EXPECT_EQ(plain.status, 0) << plain.out;
  EXPECT_EQ(plain.out, "no sessions\n");
  EXPECT_TRUE(daemon.waitForOutput("began a TLS handshake, but no tlsCertificate and tlsKey"))
      << daemon.output();
  EXPECT_FALSE(std::filesystem::exists(knownServers()));

  std::filesystem::create_directories(daemon.path(".config/kiln"));
  writeFile(knownServers(), server() + " " + certificates().fingerprint("self") + "\n");
  const Result refused = kiln("sessions", "KILN_USER=nobody KILN_PASSWORD=nothing");
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.out, HasSubstr(server() + " spoke TLS before; it does not now"));
  EXPECT_THAT(refused.out, HasSubstr("remove line 1 of " + knownServers()));
  EXPECT_THAT(daemon.output(), Not(HasSubstr("<login")));
}

// The kiln program over TLS: verified certificates, trust on first use, changed and expired
// certificates, servers in the clear, and where the credentials may go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "FakeServer.h"
#include "KilnRun.h"
#include "TestCertificates.h"
#include "support/TempDir.h"

namespace {

using testing::HasSubstr;
using testing::Not;

class KilnTls : public testing::Test, protected KilnRun {
 protected:
  static void SetUpTestSuite() { certificates_ = new Certificates; }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(certificates_->ok()) << certificates_->log(); }

  const Certificates& certs() const { return *certificates_; }
  std::string knownServers() const { return dir / ".config/kiln/known_servers"; }
  void writeKnownServers(const std::string& text) const {
    std::filesystem::create_directories(dir / ".config/kiln");
    writeFile(knownServers(), text);
    ::chmod(knownServers().c_str(), 0600);
  }
  static std::string nameOf(int port) { return "127.0.0.1:" + std::to_string(port); }

  // A server that lists no sessions, and records what it was sent.
  static void listsNoSessions(FakeServer& s) {
    greet(s);
    okUntil(s, "listSessions");
    s.write("OK\n");
    okUntil(s, "quit");
    s.write("OK\n");
  }

  // A server that kiln should not talk to: it records every line it is sent.
  static void recordsAll(FakeServer& s) {
    if (!s.firstLine.empty() && s.firstLine != "<eof>") s.received.push_back(s.firstLine);
    for (std::string line = s.readLine(); line != "<eof>"; line = s.readLine()) {
      s.received.push_back(line);
    }
  }

  static Certificates* certificates_;
};

Certificates* KilnTls::certificates_ = nullptr;

TEST_F(KilnTls, BurnsOverTlsWithACaFileFromTheEnvironmentOrTheConfiguration) {
  // Several pieces of a megabyte each, so that writes over TLS end part way through.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  std::filesystem::create_directories(dir / "tree");
  writeFile(dir / "tree/big.bin", content);
  for (const bool fromConfig : {false, true}) {
    SCOPED_TRACE(fromConfig ? "ca= in the configuration" : "KILN_CA");
    std::filesystem::remove_all(dir / ".config");
    extraEnv.clear();
    if (fromConfig) {
      std::filesystem::create_directories(dir / ".config/kiln");
      writeFile(dir / ".config/kiln/config", "ca=" + certs().ca() + "\n");
    } else {
      extraEnv["KILN_CA"] = certs().ca();
    }
    std::string data;
    FakeServer server(
        [&](FakeServer& s) {
          greet(s);
          okUntil(s, "putFile");
          data = s.readBytes(content.size());
          s.write("OK file stored\n");
          okUntil(s, "burnSession");
          s.write("HINT fixating\nOK cdrecord success\n");
          okUntil(s, "quit");
          s.write("OK\n");
        },
        true);
    server.useTls(certs().tls("signed"));
    Result r = run({"burn", dir / "tree"}, server.port());
    server.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(data == content) << "the upload came through changed (" << data.size() << " bytes)";
    EXPECT_THAT(r.out, HasSubstr("done: the disc is written\n"));
    // The configuration page and the command connection, both over TLS.
    EXPECT_EQ(server.tlsConnections, 2);
    EXPECT_EQ(server.plainConnections, 0);
    // Verified: nothing to trust on first use, but the server is kept as one that speaks TLS.
    EXPECT_THAT(r.err, Not(HasSubstr("fingerprint")));
    EXPECT_EQ(readFile(knownServers()),
              nameOf(server.port()) + " " + certs().fingerprint("signed") + "\n");
  }
}

TEST_F(KilnTls, TrustsAnUnverifiedCertificateOnFirstUseAndKeepsIt) {
  FakeServer server(
      [](FakeServer&) {}, true,
      {{"/status.html", "<h2>Writers</h2><table><tr><td>1</td><td>free</td></tr></table>"}});
  server.useTls(certs().tls("self"));
  const std::string fingerprint = certs().fingerprint("self");

  Result first = run({"status"}, server.port());
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("free"));
  EXPECT_THAT(first.err, HasSubstr("the certificate of " + nameOf(server.port()) +
                                   " does not verify against the system's CAs"));
  EXPECT_THAT(first.err, HasSubstr("SHA-256 fingerprint " + fingerprint));
  EXPECT_THAT(first.err, HasSubstr(knownServers()));
  EXPECT_EQ(readFile(knownServers()), nameOf(server.port()) + " " + fingerprint + "\n");
  struct stat file, directory;
  ASSERT_EQ(::stat(knownServers().c_str(), &file), 0);
  ASSERT_EQ(::stat((dir / ".config/kiln").c_str(), &directory), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(directory.st_mode & 0777, 0700u);

  // Known now: silent, and the file is left as it is.
  Result second = run({"status"}, server.port());
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(readFile(knownServers()), nameOf(server.port()) + " " + fingerprint + "\n");
  EXPECT_EQ(server.plainConnections, 0);
}

TEST_F(KilnTls, RefusesAChangedCertificateBeforeTheCredentialsGo) {
  FakeServer server(recordsAll, true);
  server.useTls(certs().tls("other"));
  writeKnownServers("# kept by kiln\n" + nameOf(server.port()) + " " + certs().fingerprint("self") +
                    "\n");
  extraEnv = {{"KILN_USER", "ann"}, {"KILN_PASSWORD", "secret"}};
  Result r = run({"sessions"}, server.port());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("the certificate of " + nameOf(server.port()) + " has changed"));
  EXPECT_THAT(r.err, HasSubstr(certs().fingerprint("other")));
  EXPECT_THAT(r.err, HasSubstr("remove line 2 of " + knownServers()));
  // Nothing reached the script: no login, over TLS or in the clear.
  EXPECT_TRUE(server.received.empty());
  EXPECT_EQ(server.plainConnections, 0);
}

TEST_F(KilnTls, SaysSoOfAnExpiredCertificate) {
  // Verified by the CA but expired, and one known by its fingerprint that has expired.
  for (const bool known : {false, true}) {
    SCOPED_TRACE(known ? "known" : "verified");
    FakeServer server(recordsAll, true);
    server.useTls(certs().tls("expired"));
    extraEnv.clear();
    writeKnownServers("");
    if (known) {
      writeKnownServers(nameOf(server.port()) + " " + certs().fingerprint("expired") + "\n");
    } else {
      extraEnv["KILN_CA"] = certs().ca();
    }
    Result r = run({"sessions"}, server.port());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err,
                HasSubstr("kiln: the certificate of " + nameOf(server.port()) + " expired on "));
    EXPECT_TRUE(server.received.empty());
  }
}

TEST_F(KilnTls, UsesAServerWithoutTlsInTheClear) {
  FakeServer server(listsNoSessions, true);
  Result r = run({"sessions"}, server.port());
  server.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no sessions\n");
  // One handshake, answered as a bad request; then the command connection in the clear.
  EXPECT_EQ(server.handshakes, 1);
  EXPECT_EQ(server.plainConnections, 1);
  EXPECT_FALSE(exists(knownServers()));
}

TEST_F(KilnTls, NeverFallsBackToTheClearWithAServerThatSpokeTls) {
  // Known as a TLS server, it now answers in the clear.
  {
    FakeServer server(recordsAll, true);
    writeKnownServers(nameOf(server.port()) + " " + certs().fingerprint("self") + "\n");
    extraEnv = {{"KILN_USER", "ann"}, {"KILN_PASSWORD", "secret"}};
    Result r = run({"sessions"}, server.port());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(nameOf(server.port()) + " spoke TLS before; it does not now"));
    EXPECT_THAT(r.err, HasSubstr("line 1 of " + knownServers()));
    EXPECT_EQ(server.plainConnections, 0);
    EXPECT_TRUE(server.received.empty());
  }
  // Unknown, it answers the handshake as TLS, but the handshake fails: no second try in the
  // clear, where the login would go.
  {
    FakeServer server(recordsAll, true);
    FakeServer::Tls old = certs().tls("self");
    old.maxVersion = TLS1_1_VERSION;
    server.useTls(old);
    writeKnownServers("");
    extraEnv = {{"KILN_USER", "ann"}, {"KILN_PASSWORD", "secret"}};
    Result r = run({"sessions"}, server.port());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("the TLS handshake with " + nameOf(server.port()) + " failed"));
    EXPECT_EQ(server.handshakes, 1);
    EXPECT_EQ(server.plainConnections, 0);
    EXPECT_TRUE(server.received.empty());
  }
}

}  // namespace

// Whether the configured user can run the writing programs with root rights, and the
// permission walks of its directories: checked through a reload in a child process that runs
// as user nobody, the way the daemon runs after start-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "EnvironmentTestSupport.h"
#include "config/Config.h"
#include "config/DeviceDetection.h"
#include "config/EnvironmentChecks.h"

namespace {

using envtest::EnvironmentTest;

// The tests spoil owners and modes as root, then call reloadAsNobody() and compare message and
// hint. Since no raw device exists, rawDeviceError stands for "every earlier check passed".
class RootChecksTest : public EnvironmentTest {
 protected:
  void SetUp() override {
    EnvironmentTest::SetUp();
    nobody_ = ::getpwnam("nobody");
    // The order matters: nobody_ is tested for null before its group id is used. The group needs
    // an entry of its own because its name goes into the configuration.
    if (::geteuid() != 0 || nobody_ == nullptr || ::getgrgid(nobody_->pw_gid) == nullptr) {
      GTEST_SKIP() << "needs root and a user nobody with a group";
    }
    nobodyGroup = ::getgrgid(nobody_->pw_gid)->gr_name;
    // The writing programs as an installation has them: root's, set-user-id, executable by
    // everyone. No drive device exists here, so a reload that passes every check of this
    // file ends at the raw device of the writer.
    tools.erase("cdrecord-dummy");
    // Without simulation the programs run under their plain names, so the answers of the dummy are
    // given to cdrecord instead.
    tools["cdrecord"] = fakeCdrecordAnswers();
    writeTools();
    for (const char* name : {"cdrecord", "mkisofs", "setScheduler"}) {
      ::chmod((bin + "/" + name).c_str(), 04755);
    }
    writeFakeTool(fakes, bin + "/cdrdao", {{"*", ""}}, 04755);
    rawDeviceError =
        "The raw device " + DeviceDetection::rawDeviceName(0).str() + " does not exist!";
    // With the texts in place a reload has no need to create them, which would fail as nobody in
    // the case where dir belongs to root.
    configtest::writeText(dir + "/greeting", "hello\n");
    configtest::writeText(dir + "/waitForCD", "insert\n");
    // The empty string stands for dir itself. bin is left out on purpose and stays root's, as do
    // the programs in it.
    for (const char* d : {"", "/home", "/log", "/spool"}) {
      ASSERT_EQ(::chown((dir + d).c_str(), nobody_->pw_uid, nobody_->pw_gid), 0) << d;
    }
  }

  /// The outcome of a reload as nobody.
  envtest::Outcome reloadAsNobody(const std::string& extra, bool simulation = false) {
    // Written by root before the child starts. Verification and DVD support are off, so their
    // programs play no part in the outcome; `extra` comes last.
    configtest::writeText(configPath,
                          "user=nobody\ngroup=" + nobodyGroup + "\nhomeDir=" + dir +
                              "/home\nlogDir=" + dir + "/log\nspoolDir=" + dir + "/spool\n" +
                              programLines("") +
                              (simulation ? "simulation=true\n" : "simulation=false\n") +
                              "verify=false\nDVDSupport=false\n" + extra);
    // The Config is built inside the child, so every file access of the reload is made as nobody.
    // Message and hint come back through the pipe as one text, joined by a marker line.
    std::string text = envtest::asNobody([this] {
      Config config{log, String(configPath)};
      config.setEnvironmentChecks([this](Config& c) { EnvironmentChecks(c, log).run(); });
      config.initialize();
      config.reload();
      envtest::Outcome o = envtest::outcomeOf(config);
      return o.message + "\n--hint--\n" + o.hint;
    });
    size_t split = text.find("\n--hint--\n");
    // There is no marker when the child could not be started or could not change its user. That
    // text becomes the message, so the test fails showing the reason.
    if (split == std::string::npos) return {text, ""};
    // 10 is the length of the marker: eight characters between two newlines.
    return {text.substr(0, split), text.substr(split + 10)};
  }

  // Points into static storage of the C library, which looking up another user may overwrite. The
  // lookup in asNobody() is for the same user and fills in the same entry.
  passwd* nobody_ = nullptr;
  std::string nobodyGroup;
  std::string rawDeviceError;
};

TEST_F(RootChecksTest, ProgramMustBeRootsSetUserIdAndExecutableByTheGroup) {
  const std::string cdrdao = bin + "/cdrdao";
  const std::string firstHint = "Try one of\n<ul>\n<li>run<br>[chown root." + nobodyGroup + " " +
                                cdrdao + "<br>\nchmod 4750 " + cdrdao +
                                "]</li>\n<li>set <b>user=root</b> in " + configPath + "</li></ul>";
  const std::string groupHint = "Try one of\n<ul>\n<li>set <b>group=root</b> in " + configPath +
                                "</li>\n<li>set <b>user=root</b> in " + configPath + "</li></ul>";
  struct Case {
    uid_t owner;
    bool nobodysGroup;
    mode_t mode;
    std::string message;
    std::string hint;
  };
  const std::string cannot = "Cannot run " + cdrdao + " as root.";
  // The program passes when it is root's, set-user-id and executable for nobody, through its group
  // (04710) or as one of the others (04711). With 04710 and group root only the group is wrong, so
  // the hint offers group=root; a wrong owner or a missing set-user-id bit gets the chown and
  // chmod commands.
  const Case cases[] = {
      {0, true, 04710, rawDeviceError, ""},
      {0, false, 04711, rawDeviceError, ""},
      {0, false, 04710, cannot, groupHint},
      {0, true, 0755, cannot, firstHint},
      {nobody_->pw_uid, true, 04755, cannot, firstHint},
  };
  for (const Case& c : cases) {
    // The mode is printed in decimal: 04710 appears as 2504.
    SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.nobodysGroup) + " " +
                 std::to_string(c.mode));
    // chown has to come before chmod, because changing the owner of an executable clears its
    // set-user-id bit: in the other order 04710 would end up as 0710.
    ASSERT_EQ(::chown(cdrdao.c_str(), c.owner, c.nobodysGroup ? nobody_->pw_gid : 0), 0);
    ASSERT_EQ(::chmod(cdrdao.c_str(), c.mode), 0);
    envtest::Outcome outcome = reloadAsNobody("cdrdao=true\n");
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(outcome.hint, c.hint);
  }
}

TEST_F(RootChecksTest, MissingProgram) {
  std::filesystem::remove(bin + "/cdrdao");
  envtest::Outcome outcome = reloadAsNobody("cdrdao=true\n");
  EXPECT_EQ(outcome.message, "Cannot find " + bin + "/cdrdao.");
}

TEST_F(RootChecksTest, SimulationNeedsNoRootRights) {
  // The virtual drive's programs and our own are ordinary files of whoever built them.
  writeFakeTool(fakes, bin + "/cdrecord-dummy", fakeCdrecordAnswers());
  writeFakeTool(fakes, bin + "/cdrdao-dummy", {{"*", ""}});
  // The plain cdrecord is changed too, so the same files serve both reloads below: accepted with
  // simulation, refused without it.
  for (const char* name : {"cdrecord", "cdrecord-dummy", "cdrdao-dummy", "mkisofs", "setScheduler"}) {
    const std::string path = bin + "/" + name;
    ASSERT_EQ(::chown(path.c_str(), nobody_->pw_uid, nobody_->pw_gid), 0) << name;
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << name;
  }
  // An empty message, not rawDeviceError: a simulated writer needs no raw device.
  EXPECT_EQ(reloadAsNobody("cdrdao=true\n", true).message, "");
  EXPECT_EQ(reloadAsNobody("cdrdao=true\n", false).message,
            "Cannot run " + bin + "/cdrecord as root.");
}

// One way to spoil the directories and the message expected for it. `message` is a plain function
// pointer, so its lambdas cannot capture and get dir and group as arguments.
struct WalkCase {
  const char* what;
  std::function<void(const std::string& dir)> spoil;
  std::string (*message)(const std::string& dir, const std::string& group);
};

TEST_F(RootChecksTest, DirectoriesMustBeTheUsersToReadAndWrite) {
  const WalkCase cases[] = {
      {"config directory of root",
       [](const std::string& d) { ::chown(d.c_str(), 0, 0); ::chmod(d.c_str(), 0755); },
       [](const std::string& d, const std::string& g) {
         return "configDir " + d + "/ is not read and writable by user nobody / group " + g + ".";
       }},
      {"accounts of root",
       [](const std::string& d) {
         // spoil() runs as root, so what it creates belongs to root. With 0600 nobody can neither
         // read nor write it.
         configtest::writeText(d + "/accounts", "");
         ::chmod((d + "/accounts").c_str(), 0600);
       },
       [](const std::string& d, const std::string& g) {
         return "accountsFile " + d + "/accounts is not read and writable by user nobody / group " +
                g + ".";
       }},
      {"a log file of root",
       [](const std::string& d) {
         // Nobody can read a root file of mode 0644 but not write it, and that alone must be
         // reported.
         configtest::writeText(d + "/log/connects", "");
         ::chmod((d + "/log/connects").c_str(), 0644);
       },
       [](const std::string& d, const std::string& g) {
         return "logDir " + d + "/log or a file below it is not read and writable by user nobody / "
                "group " + g + ".";
       }},
      {"a session of root",
       [](const std::string& d) { std::filesystem::create_directories(d + "/spool/s/t"); },
       [](const std::string& d, const std::string&) {
         // The spool is held to a stricter rule than the log directory: what lies below it must be
         // owned by the user, not merely accessible.
         return "spoolDir " + d + "/spool or a file below it is not owned by user nobody.";
       }},
      {"no accounts file yet", [](const std::string&) {},
       [](const std::string&, const std::string&) { return std::string(); }},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil(dir);
    envtest::Outcome outcome = reloadAsNobody("");
    std::string expected = c.message(dir, nobodyGroup);
    // An empty expectation means that the walks find nothing wrong, so the reload gets as far as
    // the raw device.
    EXPECT_EQ(outcome.message, expected.empty() ? rawDeviceError : expected);
    // Undo for the next case.
    ::chown(dir.c_str(), nobody_->pw_uid, nobody_->pw_gid);
    ::chmod(dir.c_str(), 0700);
    // Most of these paths do not exist after a given case; removing a missing path is no error.
    std::filesystem::remove(dir + "/accounts");
    std::filesystem::remove(dir + "/log/connects");
    std::filesystem::remove_all(dir + "/spool/s");
  }
}

TEST_F(RootChecksTest, WalkHintsOfferTheCommands) {
  configtest::writeText(dir + "/log/log", "");
  envtest::Outcome log = reloadAsNobody("");
  EXPECT_EQ(log.hint, "Try one of\n<ul>\n<li>change <b>logDir</b> in " + configPath +
                          "</li>\n<li>run<br>[chown nobody " + dir + "/log -R]</li></ul>");
  // Removes the first fault, so that the accounts file is the only thing left to complain about.
  std::filesystem::remove(dir + "/log/log");
  configtest::writeText(dir + "/accounts", "");
  envtest::Outcome accounts = reloadAsNobody("");
  // A single remedy is introduced by "Try", several by "Try one of". The accounts file is one
  // file, so its chown has no -R, unlike the one for the log directory.
  EXPECT_EQ(accounts.hint,
            "Try\n<ul>\n<li>run<br>[chown nobody " + dir + "/accounts]</li></ul>");
}

}  // namespace

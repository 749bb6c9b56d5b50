// The set-user-id copies made at start-up: what the copy is, what resolution then runs, and
// what happens when a copy cannot be made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <string>
#include <vector>

#include "EnvironmentTestSupport.h"
#include "config/Config.h"
#include "config/EnvironmentChecks.h"
#include "config/ProgramPreparation.h"

namespace {

using envtest::EnvironmentTest;
using ::testing::HasSubstr;

// Adds what the copies need to the fake programs of EnvironmentTest: root rights, since a copy is
// root's and set-user-id, and the id of nogroup, a group other than root's, so that a copy given
// to the configured group can be told from one that kept its creator's.
class ProgramPreparationTest : public EnvironmentTest {
 protected:
  void SetUp() override {
    EnvironmentTest::SetUp();
    // A skip in SetUp also keeps the test body from running, so the tests can rely on being root
    // and on groupId being set.
    if (::geteuid() != 0) GTEST_SKIP() << "the copies are made as root";
    group* g = ::getgrnam("nogroup");
    if (g == nullptr) GTEST_SKIP() << "no group nogroup";
    groupId = g->gr_gid;
  }

  // Puts the records into one text with a line such as "L4 cp -p a b" for each, so a test can
  // match level and message together.
  static std::string recordsText(const std::vector<PendingRecord>& records) {
    std::string text;
    for (const PendingRecord& r : records) text += "L" + std::to_string(r.level) + " " + r.message.str() + "\n";
    return text;
  }

  gid_t groupId = 0;
};

TEST_F(ProgramPreparationTest, CopyIsRootsSetUserIdForTheGroupWithoutAShell) {
  // A name a shell would split and unquote.
  const std::string source = dir + "/with blank/it's cdrecord";
  std::filesystem::create_directories(dir + "/with blank");
  configtest::writeText(source, "#!/bin/sh\necho copied\n");
  ::chmod(source.c_str(), 0751);
  // Access and modification time, both long past, so that a modification time carried over to the
  // copy cannot be mistaken for the time of copying.
  struct utimbuf old {1000000000, 1100000000};
  ASSERT_EQ(::utime(source.c_str(), &old), 0);
  // base() already contains a group line. This one comes after it and takes effect, as the group
  // of the copy shows below.
  auto config = configWith(base("cdrecordPath=" + source + "\n") + "group=nogroup\n");
  config->initialize();
  ASSERT_FALSE(config->configError()) << config->configError()->message.str();

  std::vector<PendingRecord> records =
      ProgramPreparation(*config).prepareProgram(String("cdrecordPath"), false);
  const std::string copy = dir + "/home/bin/it's cdrecord";
  EXPECT_THAT(recordsText(records), HasSubstr("L4 cp -p " + source + " " + copy + "\n"));
  EXPECT_THAT(recordsText(records), HasSubstr("L2 prepared cdrecordPath = " + copy + "\n"));
  struct stat st;
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, groupId);
  // Set-user-id, everything for root, execute for the group and nothing for others. The mode is
  // set for the copy and not taken from the source, which has 0751.
  EXPECT_EQ(st.st_mode & 07777, 04710u);
  EXPECT_EQ(st.st_mtime, 1100000000);
  EXPECT_EQ(configtest::readText(copy), configtest::readText(source));
  // SetUp makes home but not home/bin, so the directory and its mode are the work of
  // prepareProgram().
  ASSERT_EQ(::stat((dir + "/home/bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Resolution prefers the copy; a second start replaces it.
  EnvironmentChecks(*config, log)
      .resolveProgram(String("cdrecordPath"), EnvironmentChecks::useCopy);
  EXPECT_EQ(config->getActiveValue("cdrecordPath"), copy);
  configtest::writeText(source, "#!/bin/sh\necho newer\n");
  ProgramPreparation(*config).prepareProgram(String("cdrecordPath"), false);
  EXPECT_EQ(configtest::readText(copy), "#!/bin/sh\necho newer\n");
}

TEST_F(ProgramPreparationTest, SimulationCopiesTheDummyVariant) {
  writeTools();
  auto config = configWith(base() + "simulation=true\n");
  config->initialize();
  // The second argument selects the simulation variant, so bin/cdrecord-dummy is the source. It
  // has to exist, hence writeTools() at the start.
  ProgramPreparation(*config).prepareProgram(String("cdrecordPath"), true);
  EXPECT_TRUE(std::filesystem::exists(dir + "/home/bin/cdrecord-dummy"));
  EnvironmentChecks(*config, log)
      .resolveProgram(String("cdrecordPath"),
                      EnvironmentChecks::useCopy | EnvironmentChecks::dummy);
  EXPECT_EQ(config->getActiveValue("cdrecordPath"), dir + "/home/bin/cdrecord-dummy");
}

TEST_F(ProgramPreparationTest, FailedCopyIsReportedAndPathIsUsed) {
  writeTools();
  // Something that is not a directory stands where the copies go.
  configtest::writeText(dir + "/home/bin", "not a directory");
  auto config = configWith(base());
  config->initialize();
  std::string records =
      recordsText(ProgramPreparation(*config).prepareProgram(String("mkisofsPath"), false));
  EXPECT_THAT(records, HasSubstr("L1 prepareProgram: cannot create " + dir +
                                 "/home/bin/mkisofs: Not a directory; mkisofsPath runs " + bin +
                                 "/mkisofs from PATH\n"));
  EXPECT_THAT(records, ::testing::Not(HasSubstr("prepared")));
  // useCopy is a preference, not a demand: without a copy, resolution falls back to the configured
  // program.
  EnvironmentChecks(*config, log).resolveProgram(String("mkisofsPath"), EnvironmentChecks::useCopy);
  EXPECT_EQ(config->getActiveValue("mkisofsPath"), bin + "/mkisofs");
}

TEST_F(ProgramPreparationTest, NothingForAMissingProgramOrWithoutRoot) {
  // Replaces the cdrdao line of base() by a path that does not exist. There is nothing to copy, so
  // neither a record nor the directory home/bin may appear.
  auto config = configWith(base("cdrdaoPath=" + dir + "/none\n"));
  config->initialize();
  EXPECT_TRUE(ProgramPreparation(*config).prepareProgram(String("cdrdaoPath"), false).empty());
  EXPECT_FALSE(std::filesystem::exists(dir + "/home/bin"));

  writeTools();
  // The child has to get through dir as nobody to reach the configuration file and bin below it.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  std::string asNobody = envtest::asNobody([this] {
    Config c{log, String(configPath)};
    c.initialize();
    return recordsText(ProgramPreparation(c).prepareProgram(String("mkisofsPath"), false));
  });
  // Compared as a whole, not searched: this note must be the sole record.
  EXPECT_EQ(asNobody, "L4 prepareProgram: not root, no copy of " + bin + "/mkisofs\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/home/bin"));
}


// Root copies a program set-user-id only when no one but root can change what it copies:
// the program the configuration names is checked where it was opened.
TEST_F(ProgramPreparationTest, OnlyAProgramOfRootsAloneIsCopied) {
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
  };
  // Each case breaks one condition. The first has an acceptable mode but another owner; the others
  // are root's, with the write bit of the group (0775) or of all others (0757) set.
  const Case cases[] = {
      {"owned by another user", 65534, 0755},
      {"writable by its group", 0, 0775},
      {"writable by all", 0, 0757},
  };
  const std::string source = dir + "/tool";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configtest::writeText(source, "#!/bin/sh\necho tool\n");
    // The file survives from round to round, so owner and mode are both set anew each time.
    ASSERT_EQ(::chown(source.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(source.c_str(), c.mode), 0);
    auto config = configWith(base("cdrecordPath=" + source + "\n"));
    config->initialize();
    const std::string records =
        recordsText(ProgramPreparation(*config).prepareProgram(String("cdrecordPath"), false));
    // Writes the mode in octal as the message does: 0775 becomes the four characters "0775", which
    // fit with their terminator.
    char mode[8];
    std::snprintf(mode, sizeof mode, "0%o", static_cast<unsigned>(c.mode));
    EXPECT_THAT(records, HasSubstr("L1 prepareProgram: no set-user-id copy of " + source + ": " +
                                   source + " is owned by uid " + std::to_string(c.owner) +
                                   " with mode " + mode +
                                   ", which not only root can change; cdrecordPath runs " +
                                   source + " from PATH\n"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/home/bin/tool"));
  }
}

}  // namespace

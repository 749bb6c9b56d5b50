// The tool checks of a reload: version forms old and new, failing and silent programs, the
// capability of cdrecord, and the versions kept for the about page; then the same checks
// against the programs installed on this machine.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "EnvironmentTestSupport.h"
#include "config/Config.h"
#include "config/ToolChecks.h"
#include "core/Exception.h"

namespace {

using envtest::EnvironmentTest;
using envtest::Outcome;
using envtest::outcomeOf;

// The usual path of a test: change `tools`, call reloaded(), which writes the fakes and runs the
// environment checks, then look at the error or at the versions kept in the Config.
class ToolChecksTest : public EnvironmentTest {};

TEST_F(ToolChecksTest, CurrentProgramsPassAndTheirVersionsAreKept) {
  auto config = reloaded();
  Outcome outcome = outcomeOf(*config);
  EXPECT_EQ(outcome.message, "");
  ToolVersions v = config->toolVersions();
  EXPECT_EQ(v.cdrecord, "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd");
  // The first two words of the fake's opening line are kept, although its last line names
  // genisoimage 1.1.11.
  EXPECT_EQ(v.mkisofs, "mkisofs 2.01");
  EXPECT_EQ(v.growisofs, "7.1");
  // The number is cut out of its surroundings: "version 1.31.2;" loses the semicolon here,
  // "version 7.1," its comma above and "v14.4.2" its v below. For ogg123 everything after the
  // program name is kept.
  EXPECT_EQ(v.mpg123, "1.31.2");
  EXPECT_EQ(v.ogg123, "from vorbis-tools 1.4.2");
  EXPECT_EQ(v.sox, "14.4.2");
  // Resolution stored the paths in use, the "-dummy" variants of the writing programs.
  EXPECT_EQ(config->getActiveValue("cdrecordPath"), bin + "/cdrecord-dummy");
  EXPECT_EQ(config->getActiveValue("growisofsPath"), bin + "/growisofs-dummy");
  EXPECT_EQ(config->getActiveValue("verifyPath"), bin + "/Kilncheck-dummy");
  EXPECT_EQ(config->getActiveValue("mkisofsPath"), bin + "/mkisofs");
  // The configured line or the resolution has confirmed the path, so it no longer counts as a
  // default.
  EXPECT_FALSE(config->getItem("soxPath").isDefault);
}

TEST_F(ToolChecksTest, OlderVersionFormsAreReadToo) {
  // The older form starts with a capital V and has a letter in the number: "0.59r" is kept whole,
  // the date after it is dropped.
  tools["mpg123"] = {{"--longhelp", "Version 0.59r (1999/Jun/15)\n"}};
  tools["sox"] = {{"-h", "sox: Version 12.17.4\n"}};
  auto config = reloaded();
  EXPECT_EQ(outcomeOf(*config).message, "");
  EXPECT_EQ(config->mpg123Version(), "0.59r");
  EXPECT_EQ(config->soxVersion(), "12.17.4");
}

// The first line growisofs prints for --version and the error a reload then reports.
struct GrowisofsCase {
  const char* firstLine;
  const char* message;  // "" when accepted
};

TEST_F(ToolChecksTest, GrowisofsFromVersion52On) {
  // 5.21 and 6.0 guard the comparison: 5.21 is not older than 5.2, and 6.0 passes although its
  // minor number 0 is below 2. The longer form with "version" is held to the same limit.
  const GrowisofsCase cases[] = {
      {"growisofs 5.2", ""},
      {"growisofs 5.21", ""},
      {"growisofs 6.0", ""},
      {"* growisofs by <appro@fy.chalmers.se>, version 7.1,", ""},
      {"growisofs 5.1", "growisofs 5.1 is to old"},
      {"growisofs 4.9", "growisofs 4.9 is to old"},
      {"* growisofs by <appro@fy.chalmers.se>, version 5.1,", "growisofs 5.1 is to old"},
      {"growisofs unknown", "growisofs --version failed"},
  };
  for (const GrowisofsCase& c : cases) {
    SCOPED_TRACE(c.firstLine);
    tools["growisofs-dummy"] = {{"--version", std::string(c.firstLine) + "\n"}};
    Outcome outcome = outcomeOf(*reloaded());
    EXPECT_EQ(outcome.message, c.message);
    // An unreadable version gets the same hint as one that is too old.
    if (*c.message != '\0') {
      EXPECT_EQ(outcome.hint, "Install the dvd+rw-tools 5.2 or above and/or adjust "
                              "<b>growisofsPath</b> in " + configPath);
    }
  }
}

TEST_F(ToolChecksTest, FailingAndSilentPrograms) {
  struct Case {
    const char* tool;
    std::vector<FakeAnswer> answers;
    std::string message;
  };
  // An empty answer list stands for a program that does not respond to the call. Where a third
  // value, 1 or 3, is given, the version text is readable and the failure of the program alone
  // must cause the error. The remaining cases answer with a text that holds no usable version.
  const Case cases[] = {
      {"mkisofs", {}, "Cannot run mkisofs"},
      {"mkisofs", {{"-version", "mkisofs 2.01\n", 1}}, "Error running mkisofs -version"},
      {"mkisofs", {{"-version", "genisoimage\n"}}, "Cannot get the version of mkisofs"},
      {"cdrecord-dummy", {}, "can't run cdrecord"},
      {"cdrecord-dummy", {{"-version", "Cdrecord 2.0\n", 3}}, "error running cdrecord -version"},
      {"cdrecord-dummy", {{"-version", "wodim\n"}}, "can't get version of cdrecord"},
      {"growisofs-dummy", {}, "Cannot run growisofs (" + bin + "/growisofs-dummy)"},
      {"mpg123", {}, "cannot run mpg123 (" + bin + "/mpg123)"},
      {"ogg123", {}, "Cannot run ogg123 (" + bin + "/ogg123)"},
      {"ogg123", {{"--version", "ogg123 from vorbis-tools 1.0rc3\n"}},
       "ogg123 from vorbis-tools 1.0rc3 does not work with Pyrelink. Get 1.0!"},
      {"sox", {}, "Cannot run sox (" + bin + "/sox)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Restored after each case, so that one program at a time is faulty. The next reloaded()
    // writes all fakes again and thereby repairs the last one.
    auto saved = tools;
    tools[c.tool] = c.answers;
    EXPECT_EQ(outcomeOf(*reloaded()).message, c.message);
    tools = saved;
  }
}

TEST_F(ToolChecksTest, LinesNamingTheRcFileAreSkipped) {
  // The second line contains "mkisofs" inside the name of the rc file, so looking for that word
  // anywhere in the output would pick the wrong line.
  tools["mkisofs"] = {{"-version",
                       "genisoimage: Permission denied. Cannot open '/root/.genisoimagerc'.\n"
                       "genisoimage: Permission denied. Cannot open '/root/.mkisofsrc'.\n"
                       "mkisofs 2.01 is not what you see here.\n"}};
  auto config = reloaded();
  EXPECT_EQ(outcomeOf(*config).message, "");
  EXPECT_EQ(config->mkisofsVersion(), "mkisofs 2.01");
}

TEST_F(ToolChecksTest, AudioHintsNameTheConfigurationFile) {
  tools["ogg123"] = {};
  Outcome ogg = outcomeOf(*reloaded());
  EXPECT_EQ(ogg.hint, "Try one of\n<ul>\n<li>install the vorbis-tools and/or adjust "
                      "<b>ogg123Path</b> in " + configPath +
                      "</li>\n<li>set <b>audioCDSupport=off</b> in " + configPath + "</li></ul>");
  // ogg123 has to answer again, or its own error could be reported in place of the one for sox.
  tools["ogg123"] = {{"--version", "ogg123 from vorbis-tools 1.4.2\n"}};
  tools["sox"] = {};
  Outcome sox = outcomeOf(*reloaded());
  EXPECT_EQ(sox.hint, "Try one of\n<ul>\n<li>install sox and/or adjust <b>soxPath</b> in " +
                          configPath + "</li>\n<li>set <b>audioCDSupport=off</b> in " +
                          configPath + "</li></ul>");
}

TEST_F(ToolChecksTest, SwitchedOffFeaturesSkipTheirPrograms) {
  // All four would fail their checks if they were run, so an empty message shows that the switches
  // below keep them from being asked.
  for (const char* name : {"growisofs-dummy", "mpg123", "ogg123", "sox"}) tools[name] = {};
  auto config = reloaded("DVDSupport=false\nMP3decoding=false\naudioCDSupport=false\n");
  EXPECT_EQ(outcomeOf(*config).message, "");
}

TEST_F(ToolChecksTest, GracetimeIsConfirmedOnlyWhenCdrecordKnowsIt) {
  auto knows = reloaded("gracetime=5\n");
  // The active value is 2 although the file says 5: the check sets the value itself once
  // cdrecord's help lists the option.
  EXPECT_EQ(knows->getActiveInt("gracetime"), 2);
  EXPECT_FALSE(knows->getItem("gracetime").isDefault);

  std::vector<FakeAnswer> answers = fakeCdrecordAnswers();
  // Only the help text is replaced, by one without gracetime. The version answer stays valid, so
  // the reload still succeeds and the missing option is the sole difference.
  for (FakeAnswer& a : answers) {
    if (a.args == "-help") a.output = "Usage: wodim [options] track1...trackn\n\tspeed=#\n";
  }
  tools["cdrecord-dummy"] = answers;
  auto unknown = reloaded();
  EXPECT_EQ(outcomeOf(*unknown).message, "");
  EXPECT_EQ(unknown->getActiveInt("gracetime"), 9);
  EXPECT_TRUE(unknown->getItem("gracetime").isDefault);
}

TEST_F(ToolChecksTest, MissingProgramDuringSimulation) {
  // writeTools() makes just the fakes listed in `tools`, so the program is absent from bin. The
  // message gives the path with "-dummy", the one that was looked for.
  tools.erase("cdrecord-dummy");
  auto config = reloaded();
  EXPECT_EQ(outcomeOf(*config).message, "Cannot find " + bin + "/cdrecord-dummy.");
}

TEST_F(ToolChecksTest, BareNamesAreFoundAlongPath) {
  // Has to be created before PATH is changed, while the original value can still be saved.
  configtest::SavedEnv savedPath("PATH");
  ::setenv("PATH", ("/nonexistent:" + bin).c_str(), 1);
  // The configured name has no directory, so it is searched for along PATH, past the entry that
  // does not exist. The simulation suffix is part of the name searched for.
  auto config = reloaded("", "simulation=true\n", "cdrecordPath=cdrecord\n");
  EXPECT_EQ(outcomeOf(*config).message, "");
  EXPECT_EQ(config->getActiveValue("cdrecordPath"), bin + "/cdrecord-dummy");
}

// The checks against the programs this machine has installed (Debian's wodim, genisoimage,
// growisofs, mpg123, vorbis-tools and sox), run through PATH by their bare names.
TEST_F(ToolChecksTest, InstalledProgramsPassWithTheirCurrentForms) {
  auto config = configWith("maxCopies=1\n");
  config->initialize();
  // The checks are called directly instead of through a reload, so users, directories and devices
  // of this machine do not matter. Each throws an Exception on failure, which is caught to show
  // its message.
  ToolChecks checks(*config, log);
  try {
    checks.checkGrowisofs();
    checks.checkMpg123();
    checks.checkOgg123();
    checks.checkSox();
    checks.checkMkisofs();
    checks.checkCdrecordVersion();
  } catch (const Exception& e) {
    FAIL() << e.message.str();
  }
  ToolVersions v = config->toolVersions();
  // The whole text has to match: "7.1" and "14.4.2" do, "0.59r" does not, so leftover punctuation
  // or a suffix fails the test.
  const std::regex dotted("[0-9]+\\.[0-9]+(\\.[0-9]+)?");
  EXPECT_TRUE(std::regex_match(v.growisofs.str(), dotted)) << v.growisofs.str();
  EXPECT_TRUE(std::regex_match(v.mpg123.str(), dotted)) << v.mpg123.str();
  EXPECT_TRUE(std::regex_match(v.sox.str(), dotted)) << v.sox.str();
  // rfind with position 0 tests for a prefix: it yields 0 when the text starts with the words and
  // npos otherwise. The number after them depends on the machine and is left open.
  EXPECT_EQ(v.ogg123.str().rfind("from vorbis-tools ", 0), 0u) << v.ogg123.str();
  EXPECT_EQ(v.mkisofs, "mkisofs 2.01");
  EXPECT_EQ(v.cdrecord.str().rfind("Cdrecord", 0), 0u) << v.cdrecord.str();
}

}  // namespace

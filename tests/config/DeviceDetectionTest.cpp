// Device autodetection from cdrecord's bus scan and inquiry, against fake scans in the forms
// cdrecord prints; the raw device names of current kernels; the raw device check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "EnvironmentTestSupport.h"
#include "config/Config.h"
#include "config/DeviceDetection.h"
#include "config/EnvironmentChecks.h"
#include "support/LogCapture.h"

namespace {

using envtest::EnvironmentTest;
using envtest::outcomeOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Converts to standard strings so that a whole list can be compared with a literal one and is
// printed readably on failure.
std::vector<std::string> texts(const std::vector<String>& list) {
  std::vector<std::string> out;
  for (const String& s : list) out.push_back(s.str());
  return out;
}

// The fixture replaces the bus scan that the fake cdrecord gives under simulation. A test changes
// the table of fake tools first and then builds and reloads its Config, which runs them.
class DeviceDetectionTest : public EnvironmentTest {
 protected:
  /// cdrecord-dummy with the scan `scan` (exit status `status`) and the YAMAHA inquiry.
  void scanning(const std::string& scan, int status = 0) {
    // Starting from the default answers each time means a second call replaces the first one's
    // scan, and the inquiry keeps its usual answer.
    std::vector<FakeAnswer> answers = fakeCdrecordAnswers();
    for (FakeAnswer& a : answers) {
      if (a.args == "-scanbus") {
        a.output = scan;
        a.status = status;
      }
    }
    tools["cdrecord-dummy"] = answers;
  }
};

TEST_F(DeviceDetectionTest, YamahaWriterAndToshibaReaderAreFound) {
  auto config = reloaded();
  ASSERT_EQ(outcomeOf(*config).message, "");
  DeviceTables d = config->devices();
  EXPECT_EQ(texts(d.writers), std::vector<std::string>{"0,0,0"});
  // The raw device number is the position in the whole scan, not among drives of one kind: the
  // writer is 0 and the reader 1. The expected name is computed, since it depends on which device
  // files this machine has.
  EXPECT_EQ(texts(d.writerRawDevices),
            std::vector<std::string>{DeviceDetection::rawDeviceName(0).str()});
  EXPECT_EQ(texts(d.readers), std::vector<std::string>{"0,1,0"});
  EXPECT_EQ(texts(d.readerRawDevices),
            std::vector<std::string>{DeviceDetection::rawDeviceName(1).str()});
  EXPECT_EQ(texts(d.readerNames), std::vector<std::string>{"DVD-ROM SD-M1612"});
  EXPECT_EQ(texts(d.imageFiles), std::vector<std::string>{dir + "/spool/cdimage0.iso"});
  // The type is vendor, product and revision from the inquiry joined by single spaces, without the
  // padding of the fields.
  EXPECT_EQ(config->writerType(0), "YAMAHA CRW2100E 1.0H");
  EXPECT_EQ(d.writerInquired, std::vector<bool>{true});
}

TEST_F(DeviceDetectionTest, VirtualDriveHasAWriterAndAReader) {
#ifndef KILN_TOOLS_BIN
  GTEST_SKIP() << "the virtual drive is not built";
#else
  // Its state goes to "vdrive" beside the configuration file.
  auto config = reloaded("", "simulation=true\n",
                         std::string("cdrecordPath=") + KILN_TOOLS_BIN + "/cdrecord\n");
  ASSERT_EQ(outcomeOf(*config).message, "");
  // With simulation on, the configured path is replaced by the program of the same name ending in
  // "-dummy".
  EXPECT_EQ(config->getActiveValue("cdrecordPath"),
            std::string(KILN_TOOLS_BIN) + "/cdrecord-dummy");
  DeviceTables d = config->devices();
  EXPECT_EQ(texts(d.writers), std::vector<std::string>{"0,0,0"});
  EXPECT_EQ(texts(d.writerRawDevices),
            std::vector<std::string>{DeviceDetection::rawDeviceName(0).str()});
  EXPECT_EQ(texts(d.readers), std::vector<std::string>{"0,1,0"});
  EXPECT_EQ(texts(d.readerRawDevices),
            std::vector<std::string>{DeviceDetection::rawDeviceName(1).str()});
  EXPECT_EQ(config->writerType(0), "KILN DVD+RW 1.00");
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/vdrive"));
#endif
}

TEST_F(DeviceDetectionTest, ConfiguredListsAreCheckedAgainstTheBus) {
  struct Case {
    const char* lines;
    std::string message;
    std::vector<std::string> readers;
  };
  // A configured address missing from the bus is an error, but the lists are still filled. With
  // writer 1,0,0 configured, the drive at 0,0,0 joins the readers. A configured reader list is
  // kept as written, so 0,5,0 stays in it even though nothing answers there.
  const Case cases[] = {
      // The writer at 0,0,0 is not the configured one: it is taken as a reader.
      {"CDwriters=1,0,0\n", "Cannot find writer 1,0,0", {"0,0,0", "0,1,0"}},
      {"CDROMs=0,5,0\n", "Cannot find reader 0,5,0", {"0,5,0"}},
      {"CDwriters=0,0,0\nCDROMs=0,1,0\n", "", {"0,1,0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    auto config = reloaded(c.lines);
    EXPECT_EQ(outcomeOf(*config).message, c.message);
    EXPECT_EQ(texts(config->readers()), c.readers);
  }
}

TEST_F(DeviceDetectionTest, ProductFieldDecidesWriterOrReader) {
  struct Case {
    const char* product;
    bool writer;
  };
  // Each scan line ends in "Removable CD-ROM", so that text cannot tell the kinds apart and the
  // quoted product must. The cases include names that mislead: "CDROM-CDR 2" contains CDR but is a
  // reader, and "PX-W1210A" is a writer without mentioning CD at all.
  const Case cases[] = {
      {"CD-ROM CDU5211  ", false}, {"CD-RW  CDU5211  ", true}, {"CDROM-CDR 2     ", false},
      {"DVD-ROM SD-M1612", false}, {"DVD+RW DRU-710A ", true}, {"PX-W1210A       ", true},
      {"LTR-48246S      ", true},  {"CD-Writer+ 9100 ", true}, {"DVD DRIVE       ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    // A reader first, so that every scan has one and the reload completes.
    scanning(
        std::string(
            "scsibus0:\n\t0,1,0\t  1) 'TOSHIBA ' 'DVD-ROM SD-M1612' '1004' Removable CD-ROM\n") +
        "\t0,0,0\t  0) 'SONY    ' '" + c.product + "' '1.0a' Removable CD-ROM\n");
    auto config = reloaded();
    // The tested drive moves between the lists: as a writer it leaves one reader, and as a reader
    // it makes two, with no writer and therefore an error.
    EXPECT_EQ(config->writerCount(), c.writer ? 1 : 0);
    EXPECT_EQ(config->readerCount(), c.writer ? 1 : 2);
    EXPECT_EQ(outcomeOf(*config).message, c.writer ? "" : "Cannot autodetect the CDwriter.");
  }
}

TEST_F(DeviceDetectionTest, PlextorInquiryGivesItsType) {
  std::vector<FakeAnswer> answers = fakeCdrecordAnswers();
  // The inquiry is the last of the default answers. Its product field holds "CD-R" and, after a
  // run of spaces, the model, and the expected type keeps just the first part.
  answers.back().output = inquiry("PLEXTOR ", "CD-R   PX-W1210A", "1.04");
  tools["cdrecord-dummy"] = answers;
  auto config = reloaded();
  EXPECT_EQ(outcomeOf(*config).message, "");
  EXPECT_EQ(config->writerType(0), "PLEXTOR CD-R 1.04");
}

TEST_F(DeviceDetectionTest, FailuresOfTheScanAndTheInquiry) {
  // The output is a good scan, so the exit status alone must make it fail.
  scanning(yamahaToshibaScan(), 1);
  EXPECT_EQ(outcomeOf(*reloaded()).message, "error running cdrecord -scanbus");
  // The star marks an address where no drive answered, so the scan succeeds but offers no writer.
  scanning("scsibus0:\n\t0,2,0\t  2) *\n");
  EXPECT_EQ(outcomeOf(*reloaded()).message, "Cannot autodetect the CDwriter.");

  std::vector<FakeAnswer> answers = fakeCdrecordAnswers();
  // The scan still succeeds here and the writer is listed. Its type then reads "unknown", because
  // the inquiry that would supply it failed.
  answers.back().status = 255;
  tools["cdrecord-dummy"] = answers;
  auto config = reloaded();
  EXPECT_EQ(outcomeOf(*config).message, "error running cdrecord dev=0,0,0 -inq");
  EXPECT_EQ(config->writerType(0), "unknown");
}

// A machine without a writer, as an installed package meets it: the page's hint quotes the
// scan, gives the command to look again and, without simulation, the virtual drive's settings;
// the log says the same.
TEST_F(DeviceDetectionTest, NoWriterFoundIsExplainedOnThePageAndInTheLog) {
  struct Case {
    const char* scan;
    int status;
    const char* message;
    const char* said;
  } cases[] = {
      {"wodim: No such file or directory. \nCannot open SCSI driver!\nFor possible targets try "
       "'wodim --devices' or 'wodim -scanbus'.\nthe wodim documentation.\n",
       1, "error running cdrecord -scanbus", "Cannot open SCSI driver!"},
      {"scsibus0:\n\t0,2,0\t  2) *\n", 0, "Cannot autodetect the CDwriter.",
       "No writer was found on the bus"},
  };
  // Without simulation the writing programs are the real ones: the fakes under their names.
  for (const char* name : {"growisofs", "dvd+rw-format", "Kilncheck"}) {
    // Without simulation the programs are looked up under their plain names, so each one gets the
    // answers of its dummy.
    tools[name] = tools[std::string(name) + "-dummy"];
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The answers are reset for each case because the loop below edits them in place through a
    // reference.
    tools["cdrecord"] = fakeCdrecordAnswers();
    for (FakeAnswer& a : tools["cdrecord"]) {
      if (a.args == "-scanbus") {
        a.output = c.scan;
        a.status = c.status;
      }
    }
    // The capture has to start before the reload, which writes the error and its hint to the log.
    LogCapture capture(log, 1);
    const auto outcome = outcomeOf(*reloaded("", "simulation=false\n"));
    EXPECT_EQ(outcome.message, c.message);
    // In the first case the hint picks the telling line out of the scan's output, and in the
    // second, where the scan ran normally, it says that the bus has no writer.
    EXPECT_THAT(outcome.hint, HasSubstr(c.said));
    EXPECT_THAT(outcome.hint, HasSubstr("[" + bin + "/cdrecord -scanbus]"));
    EXPECT_THAT(outcome.hint, HasSubstr("<b>simulation=true</b>"));
    EXPECT_THAT(outcome.hint, HasSubstr("systemctl restart Kilnhost"));
    const std::string logged = capture.text();
    EXPECT_THAT(logged, HasSubstr(std::string("configuration error: ") + c.message));
    EXPECT_THAT(logged, HasSubstr("hint: No writer was found"));
    EXPECT_THAT(logged, HasSubstr("simulation=true and mkisofsPath=mkisofs-vdrive in"));
    // The page's hint is HTML, while the log must get the same advice as plain text.
    EXPECT_THAT(logged, Not(HasSubstr("<li>")));
  }
  // With the virtual drive already chosen, the hint does not offer it again.
  scanning(yamahaToshibaScan(), 1);
  // reloaded() without arguments uses simulation, so the advice to switch it on would be
  // pointless.
  EXPECT_THAT(outcomeOf(*reloaded()).hint, Not(HasSubstr("simulation=true")));
}

TEST_F(DeviceDetectionTest, MoreThanTenWritersServeTheFirstTen) {
  std::string scan = "scsibus0:\n";
  for (int t = 0; t < 12; ++t) {
    scan += "\t0," + std::to_string(t) + ",0\t  " + std::to_string(t) +
            ") 'YAMAHA  ' 'CRW2100E        ' '1.0H' Removable CD-ROM\n";
  }
  // The reader comes after twelve writers, on another bus, so its position in the scan is 12.
  scan += "\t1,0,0\t100) 'TOSHIBA ' 'DVD-ROM SD-M1612' '1004' Removable CD-ROM\n";
  scanning(scan);
  auto config = configWith(base() + "simulation=true\n");
  writeTools();
  config->initialize();
  // The steps are called one by one instead of through a reload. The program must be resolved
  // first, because the scan runs cdrecord from the path in force.
  EnvironmentChecks(*config, log).resolveProgram(String("cdrecordPath"), EnvironmentChecks::dummy);
  DeviceDetection(*config, log).scanBus();
  DeviceTables d = config->devices();
  // Targets 0 to 9 are kept, so the last writer is 0,9,0. Numbering the reader from the kept
  // writers would give 10 and point at another drive.
  ASSERT_EQ(d.writers.size(), 10u);
  EXPECT_EQ(d.writers.back(), "0,9,0");
  // The two left out still count in the ordinals of the raw devices.
  EXPECT_EQ(texts(d.readerRawDevices),
            std::vector<std::string>{DeviceDetection::rawDeviceName(12).str()});
}

TEST_F(DeviceDetectionTest, RawDeviceNamesOfOldAndCurrentKernels) {
  const std::string dev = dir + "/dev";
  std::filesystem::create_directory(dev);
  // Both names exist for number 0, and the scd name must win. Number 1 has just the sr name, and
  // number 2 has neither and still gets an sr name, since this function does not require the
  // device to exist.
  configtest::writeText(dev + "/scd0", "");
  configtest::writeText(dev + "/sr0", "");
  configtest::writeText(dev + "/sr1", "");
  EXPECT_EQ(DeviceDetection::rawDeviceName(0, dev.c_str()), dev + "/scd0");
  EXPECT_EQ(DeviceDetection::rawDeviceName(1, dev.c_str()), dev + "/sr1");
  EXPECT_EQ(DeviceDetection::rawDeviceName(2, dev.c_str()), dev + "/sr2");
  // This machine's own: /dev/sr0 unless an old kernel made /dev/scd0.
  struct stat st;
  EXPECT_EQ(DeviceDetection::rawDeviceName(0),
            ::stat("/dev/scd0", &st) == 0 ? "/dev/scd0" : "/dev/sr0");
}

TEST_F(DeviceDetectionTest, RawDevicesMustExistAndBeUsable) {
  auto config = reloaded();
  ASSERT_EQ(outcomeOf(*config).message, "");
  DeviceTables d = config->devices();
  d.writerRawDevices = {String(dir + "/missing")};
  config->setDevices(d);
  // Simulation: nothing is checked.
  EXPECT_NO_THROW(DeviceDetection(*config, log).checkRawDevices());

  // This Config is initialized but not reloaded, so no tool runs and the device table is the one
  // set here by hand.
  auto real = configWith(base() + "simulation=false\n");
  real->initialize();
  real->setDevices(d);
  try {
    DeviceDetection(*real, log).checkRawDevices();
    // Reaching this line means nothing was thrown, which would otherwise let the test pass
    // unnoticed.
    ADD_FAILURE() << "a missing raw device passed";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message, "The raw device " + dir + "/missing does not exist!");
  }
  // A device only root may use, checked by a user other than root (root may use any).
  configtest::writeText(dir + "/device", "");
  ::chmod((dir + "/device").c_str(), ::geteuid() == 0 ? 0600 : 0400);
  ::chmod(dir.c_str(), 0755);
  // The file is readable and writable by root alone when the test runs as root, and otherwise
  // read-only for its owner. The directory was opened to 0755 because mkdtemp creates it for its
  // owner alone, and nobody could not reach the file.
  d.writerRawDevices = {String(dir + "/device")};
  real->setDevices(d);
  // The outcome is returned as text, so the same function serves a direct call and a call as
  // another user.
  auto check = [&] {
    try {
      DeviceDetection(*real, log).checkRawDevices();
      return std::string("passed");
    } catch (const Exception& e) {
      return e.message.str() + "\n" + e.hint.str();
    }
  };
  // Root passes permission checks whatever the mode, so a test running as root hands the check to
  // nobody.
  std::string result = ::geteuid() == 0 ? envtest::asNobody(check) : check();
  // The chown command names the test's own user, even when nobody ran the check.
  EXPECT_EQ(result, "Cannot read and write the raw device " + dir +
                        "/device!\nTry\n"
                        "<table bgcolor=#E0E0E0 cellpadding=10 width=100%><tr><td><pre>$ chown " +
                        configtest::userNameOf(::geteuid()) + " " + dir + "/device\n$ chmod u+rw " +
                        dir + "/device</pre></td></tr></table>");
}

}  // namespace

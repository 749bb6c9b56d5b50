// The control command, the state directory's files and their lookup, and setScheduler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "VdriveTestSupport.h"

using ::testing::HasSubstr;
using ::testing::Not;

TEST(VdriveControl, StatusInsertTakeAndReset) {
  // Autoload is off, and the first status line must report that along with the default pace and
  // medium.
  Vdrive vd(Vdrive::Autoload::off);
  std::string status = vd.status();
  EXPECT_THAT(status, HasSubstr("autoload off, pace 0, medium CD-R"));
  EXPECT_THAT(
      status,
      HasSubstr(
          "0,0,0 /dev/scd0 writer 'KILN' 'DVD+RW VD-100' '1.00' takes CD-R CD-RW DVD+R DVD+RW"));
  EXPECT_THAT(status, HasSubstr("0,1,0 /dev/scd1 reader"));

  // Drives named by address, device file or number.
  vd.insert("/dev/scd1", "DVD+R");
  vd.insert("0", "CD-RW");
  status = vd.status();
  EXPECT_THAT(status, HasSubstr("tray closed, CD-RW of 359849 blocks, blank"));
  EXPECT_THAT(status, HasSubstr("tray closed, DVD+R of 2295104 blocks, blank"));

  // A written disc taken out lands in the tray; a blank one is simply gone.
  std::string iso = vd.scratch() / "m.iso";
  writeFile(iso, std::string(2048 * 10, 'm'));
  // Drive 0 still holds the blank CD-RW, and this insert replaces it. That disc was not written,
  // so it takes no number in the tray, and the disc made from m.iso becomes disc 1 below.
  vd.insert("0,0,0", "CD-R", iso);
  // The image is 2048 * 10 bytes, which is ten blocks of 2048, so the session runs from 0 to 10
  // with the end exclusive. No manifest lies beside m.iso, so it counts as one closed session.
  EXPECT_THAT(vd.status(), HasSubstr("session 1: 0-10 closed"));
  vd.take("0,0,0");
  vd.take("0,1,0");
  EXPECT_EQ(readFile(vd.trayDisc(1)), readFile(iso));
  EXPECT_FALSE(exists(vd.trayDisc(2)));
  EXPECT_THAT(vd.status(), HasSubstr("output tray " + vd.tray() + ": 1 discs"));

  vd.insert("0", "CD-R");
  vd.fault("0", "becoming-ready", {"3"});
  EXPECT_THAT(vd.status(), HasSubstr("fault becoming-ready x3"));
  vd.fault("0", "none");
  EXPECT_THAT(vd.status(), Not(HasSubstr("fault becoming-ready")));
  // Leaves both a fault and a loaded CD-R in place, so the reset has something of each kind to
  // clear.
  vd.fault("0", "may-not-fit");
  ASSERT_EQ(vd.control({"reset"}).status, 0);
  status = vd.status();
  EXPECT_THAT(status, Not(HasSubstr("fault")));
  // The word "of" ties the pattern to the line of a loaded medium. A bare "CD-R" would still match
  // the default medium setting and the list of kinds the writer takes.
  EXPECT_THAT(status, Not(HasSubstr("CD-R of")));
  EXPECT_TRUE(exists(vd.trayDisc(1)));  // the tray keeps what was burned
}

TEST(VdriveControl, BadCommandLinesAreRefusedWithAReason) {
  Vdrive vd;
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // A stall of 0 must give the same usage text as a stall with no value, so zero is refused and
  // not taken as "no delay".
  const std::vector<Case> cases = {
      {{"insert", "0,3,0", "CD-R"}, "no virtual drive 0,3,0"},
      {{"insert", "0", "BD-R"}, "unknown medium kind BD-R"},
      {{"fault", "0", "smoke"}, "unknown fault smoke"},
      {{"fault", "0", "becoming-ready", "many"}, "COUNT must be a number"},
      {{"fault", "0", "sense", "3", "x", "0", "text"}, "sense KEY CODE QUAL must be numbers"},
      {{"fault", "0", "crash"}, "usage: fault DRIVE crash AFTER_MB"},
      {{"set", "pace", "-1"}, "pace takes a number"},
      {{"set", "autoload", "maybe"}, "autoload takes on or off"},
      {{"set", "colour", "red"}, "unknown setting colour"},
      {{"set", "burnfree", "maybe"}, "burnfree takes on or off"},
      {{"set", "buffer", "0"}, "buffer takes the drive buffer's size in KB"},
      {{"set", "fifo", "4M"}, "fifo takes the fifo's size in KB"},
      {{"fault", "0", "stall"}, "usage: fault DRIVE stall SECONDS"},
      {{"fault", "0", "stall", "0"}, "usage: fault DRIVE stall SECONDS"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"eject"}, "missing arguments"},
  };
  // One virtual drive serves all rows. That works because each command is expected to be refused,
  // so no row should change what the next one meets.
  for (const Case& c : cases) {
    ToolRun r = vd.control(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0] << ": " << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.message));
  }
  // A master that cannot be read is named.
  ToolRun reader = vd.control({"insert", "0,1,0", "CD-R", "--from", "/nonexistent.iso"});
  // Only a non-zero status is asked for here: the command line is well formed and the failure
  // comes from the file, so the 2 of the table is not required.
  EXPECT_NE(reader.status, 0);
  EXPECT_THAT(reader.output, HasSubstr("cannot read /nonexistent.iso"));
}

// Damaged state files give a message naming the file, never a crash, for every program.
TEST(VdriveControl, MalformedStateFilesAreNamed) {
  struct Case {
    const char* file;
    const char* text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"drive-0,0,0/state", "tray sideways\n", "malformed state file"},
      {"drive-0,0,0/state", "medium CD-R 359849\nsession 0 x open\n",
       "the session end is not a number"},
      {"drive-0,0,0/state", "track 1 0 10 data 20480\n", "a track before any session"},
      {"drive-0,0,0/state", "tray closed\ngarbage here\n", "unknown entry garbage"},
      {"settings", "pace fast\n", "malformed settings file"},
      {"drives", "0,0,0 writer 'A' 'B'\n", "malformed drives file"},
      {"drives", "0,0,0 writer 'A' 'B' 'C' CD-R,BD-R\n", "unknown medium kind"},
      {"drives", "# nothing\n", "lists no drive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.text);
    // A fresh state directory for each row keeps one damaged file from hiding the message of the
    // next.
    Vdrive vd;
    ::mkdir((vd.dir() + "/drive-0,0,0").c_str(), 0755);
    std::string path = vd.dir() + "/" + c.file;
    writeFile(path, c.text);
    // The first element is the program and the rest are its arguments. The control command and
    // both writers must report the damage alike.
    for (const std::vector<std::string>& run :
         std::vector<std::vector<std::string>>{{"kiln-vdrive", "status"},
                                               {"cdrecord-dummy", "dev=0,0,0", "-inq", "-V"},
                                               {"growisofs-dummy", "-Z", "/dev/scd0=/dev/zero"}}) {
      ToolRun r = vd.run(run[0], std::vector<std::string>(run.begin() + 1, run.end()));
      EXPECT_NE(r.status, 0) << run[0];
      // A program ended by a signal is reported as 1000 plus the signal number, so a segmentation
      // fault (11) would give 1011, while ordinary exit codes stay below 256.
      EXPECT_LT(r.status, 1000) << run[0] << " died of a signal";
      EXPECT_THAT(r.output, HasSubstr(c.message)) << run[0];
      EXPECT_THAT(r.output, HasSubstr(path)) << run[0];
    }
  }
  // An unreadable state directory entry: a directory where the state file should be.
  Vdrive vd;
  ::mkdir((vd.dir() + "/drive-0,0,0").c_str(), 0755);
  ::mkdir((vd.dir() + "/drive-0,0,0/state").c_str(), 0755);
  // A directory in the file's place makes the read fail even for root, whom a file without read
  // permission would not stop.
  ToolRun r = vd.control({"status"});
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.output, HasSubstr("cannot read " + vd.dir() + "/drive-0,0,0/state"));
}

TEST(VdriveControl, StateDirectoryIsFoundFromTheEnvironment) {
  Vdrive vd;
  EXPECT_EQ(vd.control({"dir"}).output, vd.dir() + "\n");
  // Without KilnhostVdrive: vdrive/ beside the configuration file.
  std::string config = vd.scratch() / "etc";
  ::mkdir(config.c_str(), 0755);
  // env -u removes the variable for this one command, which leaves KilnhostConfig to decide. The
  // config file itself is not created; only its directory exists.
  ToolRun r =
      vd.shell("env -u KilnhostVdrive KilnhostConfig='" + config + "/config' kiln-vdrive dir");
  EXPECT_EQ(r.output, config + "/vdrive\n");
  // The etc directory was empty before, so asking for the path also creates the state directory
  // with its output tray.
  EXPECT_TRUE(exists(config + "/vdrive/out"));
}

namespace {

// A child that only sleeps, for setScheduler to work on.
pid_t sleeper() {
  pid_t pid = ::fork();
  // The child leaves by _exit, so exit handlers and buffered output copied from the test program
  // by fork do not run a second time.
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}

// SIGKILL cannot be caught or blocked, so the wait ends, and it also reaps the child so that no
// zombie remains.
void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
}

}  // namespace

TEST(SetScheduler, RefusesAnythingButAPidAPolicyAndAPriorityInRange) {
  Vdrive vd;
  pid_t pid = sleeper();
  std::string p = std::to_string(pid);
  int max = sched_get_priority_max(SCHED_RR);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // Status 2 marks arguments refused as written, 1 a request that failed on the system. 4194303 is
  // a well-formed id, so it gets as far as the process lookup. The " 7" row matters because
  // strtol-style parsing would skip the blank and accept it.
  const std::vector<Case> cases = {
      {{p, "RR"}, 2, "usage: setScheduler PID RR|FIFO PRIORITY"},
      {{"12ab", "RR", "10"}, 2, "invalid process id '12ab'"},
      {{"-5", "RR", "10"}, 2, "invalid process id '-5'"},
      {{"0", "RR", "10"}, 2, "invalid process id '0'"},
      {{p, "rr", "10"}, 2, "unknown policy 'rr' (RR or FIFO)"},
      {{p, "OTHER", "10"}, 2, "unknown policy 'OTHER'"},
      {{p, "RR", std::to_string(max + 1)}, 2, "invalid priority"},
      {{p, "FIFO", "0"}, 2, "invalid priority '0' for FIFO"},
      {{p, "RR", " 7"}, 2, "invalid priority ' 7'"},
      {{"4194303", "RR", "10"}, 1, "no process 4194303"},
  };
  for (const Case& c : cases) {
    ToolRun r = vd.run(Vdrive::tool("setScheduler"), c.args);
    EXPECT_EQ(r.status, c.status) << c.message << ": " << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.message));
  }
  // None of the refused calls may have touched the child. It inherits its policy through fork, so
  // this expects the tests themselves to run under SCHED_OTHER.
  EXPECT_EQ(sched_getscheduler(pid), SCHED_OTHER);

  ToolRun ok = vd.run(Vdrive::tool("setScheduler"), {p, "RR", "97"});
  if (::geteuid() == 0) {
    EXPECT_EQ(ok.status, 0) << ok.output;
    EXPECT_EQ(sched_getscheduler(pid), SCHED_RR);
    sched_param param{};
    sched_getparam(pid, &param);
    EXPECT_EQ(param.sched_priority, 97);
  } else {
    // Without the set-user-id bit an ordinary user is refused by the system, and told so.
    EXPECT_EQ(ok.status, 1);
    EXPECT_THAT(ok.output, HasSubstr("cannot give process " + p + " RR priority 97"));
  }
  // The checks above are EXPECT and not ASSERT, since a failing ASSERT would return early and
  // leave the child sleeping.
  stop(pid);
}

// A set-user-id root copy (as the daemon prepares them) gives up root before it touches the
// state directory its caller names.
TEST(VdriveControl, SetUserIdCopyRunsWithTheCallersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-id root copy";
  Vdrive vd;
  ::chmod(vd.scratch().path().c_str(), 0755);
  // The kiln-vdrive program is copied under the name cdrecord-dummy because it is run below with a
  // cdrecord option. The scratch directory was opened to 0755 so that user 65534 can reach the
  // copy.
  std::string copy = vd.scratch() / "cdrecord-dummy";
  ASSERT_EQ(vd.shell("cp '" + Vdrive::tool("kiln-vdrive") + "' '" + copy + "' && chmod 4755 '" +
                     copy + "'")
                .status,
            0);
  // The directory must be writable for user 65534. The mode given to mkdir is cut by the umask
  // (0777 under 022 becomes 0755), hence the chmod after it.
  std::string dir = vd.scratch() / "open";
  ::mkdir(dir.c_str(), 0777);
  ::chmod(dir.c_str(), 0777);
  // setpriv switches the caller to 65534, then the copy's set-user-id bit gives it root as
  // effective user at exec. The state directory does not exist yet, so the program has to create
  // it.
  ToolRun r = vd.shell("setpriv --reuid=65534 --regid=65534 --clear-groups env KilnhostVdrive='" +
                       dir + "/state' '" + copy + "' -scanbus");
  // Skips when setpriv itself complains, for example because it is not installed, since the copy
  // was then not tested.
  if (r.output.find("setpriv:") != std::string::npos) GTEST_SKIP() << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  struct stat st;
  ASSERT_EQ(::stat((dir + "/state").c_str(), &st), 0);
  // A new directory belongs to the effective user that made it, so an owner of 0 would show that
  // root was still held at that point.
  EXPECT_EQ(st.st_uid, 65534u);
}

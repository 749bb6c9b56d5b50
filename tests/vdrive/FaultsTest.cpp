// Faults set with the control command, writers that die, and drives written at once.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "VdriveTestSupport.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// `bytes` of a pattern that is never zero for long, so the image holds real data.
std::string pattern(size_t bytes, unsigned seed) {
  std::string data(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(((i + seed) * 131 + i / 509) | 1);
  return data;
}

std::string pipeWrite(const std::string& file, int64_t sectors, const std::string& dev = "0,0,0") {
  return "cat '" + file + "' | cdrecord-dummy dev=" + dev +
         " gracetime=2 -multi speed=8 -v tsize=" + std::to_string(sectors) + "s -waiti -data -";
}

}  // namespace

TEST(VdriveFaults, EachFaultGivesItsMessageAndIsUsedUp) {
  struct Case {
    const char* kind;
    std::vector<std::string> fault;
    std::string command;
    std::vector<const char*> lines;  // each must start some output line
    bool fails;
    bool thenWorks;  // the same command succeeds once the fault is used up
  };
  Vdrive probe;
  const std::string image = probe.scratch() / "data.iso";
  writeFile(image, pattern(2048 * 1024, 1));  // 2 MB
  const std::string write = pipeWrite(image, 1024);
  const std::string blank = "cdrecord-dummy dev=0,0,0 blank=fast -v";
  const std::vector<Case> cases = {
      {"CD-R", {"no-disc"}, write, {"cdrecord: No disk / Wrong disk!"}, true, true},
      {"CD-RW",
       {"not-erasable"},
       blank,
       {"Sense Code: 0x30 Qual 0x05 (cannot write medium - incompatible format) Fru 0x0",
        "  Is erasable"},
       true,
       true},
      {"CD-R", {"may-not-fit"}, write, {"WARNING: Data may not fit on current disk."}, false, true},
      {"CD-R",
       {"unknown-medium"},
       write,
       {"Manuf. index: -1", "Manufacturer: unknown (not in table)"},
       true,
       true},
      {"CD-R", {"hardware-error"}, write, {"Re-load disk and hit <CR>"}, true, true},
      {"CD-R",
       {"first-writable-address"},
       write,
       {"cdrecord: Cannot read first writable address"},
       true,
       true},
      {"CD-R",
       {"high-speed"},
       write,
       {"Trying to use high speed medium on low speed writer."},
       true,
       true},
      {"CD-R",
       {"sense", "3", "0x0C", "0x00", "write", "error"},
       write,
       {"CDB:  2A 00 00 00 00 00 00 00 1F 00", "Sense Key: 0x3 Medium Error, Segment 0",
        "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0"},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault[0]);
    Vdrive vd(Vdrive::Autoload::off);
    vd.insert("0", c.kind);
    vd.fault("0", c.fault[0], std::vector<std::string>(c.fault.begin() + 1, c.fault.end()));
    ToolRun r = vd.shell(c.command);
    EXPECT_EQ(r.status != 0, c.fails) << r.output;
    for (const char* line : c.lines)
      EXPECT_TRUE(hasLine(r.output, line)) << line << "\n" << r.output;
    EXPECT_THAT(vd.status(), Not(HasSubstr("fault ")));
    if (c.fails && std::string(c.kind) == "CD-R") {
      EXPECT_THAT(r.output, Not(HasSubstr("Fixating...")));
    }
    if (c.thenWorks) {
      ToolRun again = vd.shell(c.command);
      EXPECT_EQ(again.status, 0) << again.output;
    }
  }

  // A fault with a count fires that many times.
  Vdrive vd(Vdrive::Autoload::off);
  vd.insert("0", "CD-R");
  vd.fault("0", "no-disc", {"2"});
  EXPECT_NE(vd.run("cdrecord-dummy", {"dev=0,0,0", "-atip"}).status, 0);
  EXPECT_NE(vd.run("cdrecord-dummy", {"dev=0,0,0", "-atip"}).status, 0);
  EXPECT_EQ(vd.run("cdrecord-dummy", {"dev=0,0,0", "-atip"}).status, 0);
}

TEST(VdriveFaults, SenseErrorLeavesAnIncompleteSession) {
  Vdrive vd(Vdrive::Autoload::off);
  vd.insert("0", "CD-R");
  std::string image = vd.scratch() / "d.iso";
  writeFile(image, pattern(2048 * 1024, 2));
  vd.fault("0", "sense", {"3", "0x0C", "0x00", "write", "error"});
  ToolRun r = vd.shell(pipeWrite(image, 1024));
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(vd.status(), HasSubstr("with an incomplete session"));
  EXPECT_THAT(vd.status(), HasSubstr("session 1: 0-1024 incomplete"));
  // An unfinished session ends the disc's use for writing, as on a real CD-R.
  ToolRun again = vd.shell(pipeWrite(image, 1024));
  EXPECT_NE(again.status, 0);
  EXPECT_THAT(again.output, HasSubstr("Sense Code: 0x2C Qual 0x00 (command sequence error)"));
  ToolRun msinfo = vd.run("cdrecord-dummy", {"dev=0,0,0", "-msinfo"});
  EXPECT_NE(msinfo.status, 0);
  vd.eject("0");
  EXPECT_THAT(readFile(vd.trayManifest(1)), HasSubstr("session 1: blocks 0 to 1024, incomplete"));
}

// A writer that dies mid-write leaves the bytes it wrote and a state that says the session is
// incomplete; the drive is free again at once.
TEST(VdriveFaults, KilledWriterLeavesAConsistentState) {
  Vdrive vd(Vdrive::Autoload::off);
  vd.insert("0", "CD-R");
  std::string data = pattern(2048 * 2048, 3);  // 4 MB
  std::string image = vd.scratch() / "d.iso";
  writeFile(image, data);

  vd.fault("0", "crash", {"2"});
  ToolRun crashed =
      vd.run("cdrecord-dummy", {"dev=0,0,0", "-multi", "tsize=2048s", "-data", "-"}, image);
  EXPECT_EQ(crashed.status, 1000 + SIGKILL) << crashed.output;
  std::string status = vd.status();
  EXPECT_THAT(status, HasSubstr("session 1: 0-2048 incomplete"));
  EXPECT_THAT(status, Not(HasSubstr("being written")));
  EXPECT_EQ(bytesOf(vd.discImage(), 0, 2 << 20), data.substr(0, 2 << 20));

  // Killed from outside while paced: while it runs the drive is busy, afterwards free.
  vd.insert("0", "CD-R");
  vd.set("pace", "1");
  std::string pidFile = vd.scratch() / "pid";
  ToolRun started = vd.shell("cdrecord-dummy dev=0,0,0 speed=1 -multi tsize=2048s -data - < '" +
                             image + "' > /dev/null 2>&1 & echo $! > '" + pidFile + "'");
  ASSERT_EQ(started.status, 0);
  pid_t pid = std::stoi(readFile(pidFile));
  bool busy = false;
  for (int i = 0; i < 200 && !busy; ++i) {
    busy = vd.status().find("being written by process " + std::to_string(pid)) != std::string::npos;
    if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(busy) << vd.status();
  ToolRun refused = vd.control({"eject", "0"});
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.output, HasSubstr("is busy"));
  ToolRun inq = vd.run("cdrecord-dummy", {"dev=0,0,0", "-inq", "-V"});
  EXPECT_THAT(inq.output, HasSubstr("Sense Code: 0x04 Qual 0x08"));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  status = vd.status();
  EXPECT_THAT(status, HasSubstr("session 1: 0-2048 incomplete"));
  EXPECT_THAT(status, Not(HasSubstr("being written")));
  vd.eject("0");
  EXPECT_THAT(readFile(vd.trayManifest(2)), HasSubstr("incomplete"));
}

namespace {

// Starts cdrecord-dummy with `args` and `input` as its standard input, reads its output until a
// line starts with `line`, then sends it SIGTERM; returns how it ended and what it printed.
ToolRun terminateAt(const Vdrive& vd, const std::vector<std::string>& args,
                    const std::string& input, const std::string& line) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const std::string& entry : vd.environment()) {
      size_t eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    int in = ::open(input.c_str(), O_RDONLY);
    ::dup2(in, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    std::string program = Vdrive::tool("cdrecord-dummy");
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ToolRun result;
  char buffer[4096];
  bool sent = false;
  for (;;) {
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, n);
    if (!sent && hasLine(result.output, line)) {
      ::kill(pid, SIGTERM);
      sent = true;
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return result;
}

}  // namespace

// The daemon stops a write at "Last chance to quit" (when the data may not fit, or to write
// again without -multi): within the grace time the disc stays as it was, as on a real drive.
// Stopped later, the session is left incomplete.
TEST(VdriveFaults, StoppedInTheGraceTimeTheDiscIsUntouched) {
  Vdrive vd(Vdrive::Autoload::off);
  vd.insert("0", "CD-R");
  vd.set("pace", "1");  // 4 MB at 1x: the write is still running when the signal comes
  std::string image = vd.scratch() / "d.iso";
  writeFile(image, pattern(2048 * 2048, 6));
  ToolRun early = terminateAt(
      vd, {"dev=0,0,0", "gracetime=30", "speed=1", "-multi", "-v", "tsize=2048s", "-data", "-"},
      image, "Last chance to quit");
  EXPECT_EQ(early.status, 1000 + SIGTERM) << early.output;
  std::string status = vd.status();
  EXPECT_THAT(status, HasSubstr("CD-R of 359849 blocks, blank"));
  EXPECT_THAT(status, Not(HasSubstr("being written")));

  ToolRun late = terminateAt(
      vd, {"dev=0,0,0", "gracetime=0", "speed=1", "-multi", "-v", "tsize=2048s", "-data", "-"},
      image, "Starting new track at sector: 0");
  EXPECT_EQ(late.status, 1000 + SIGTERM) << late.output;
  status = vd.status();
  EXPECT_THAT(status, HasSubstr("session 1: 0-2048 incomplete"));
  EXPECT_THAT(status, Not(HasSubstr("being written")));
}

// Two writers written at once, with the control command busy beside them: each image holds
// exactly its own bytes and each state its own session.
TEST(VdriveFaults, TwoDrivesWrittenAtOnce) {
  Vdrive vd(Vdrive::Autoload::off);
  writeFile(vd.dir() + "/drives",
            "# two writers\n"
            "0,0,0 writer 'KILN' 'CD-RW VD-1' '1.00' CD-R,CD-RW\n"
            "0,1,0 writer 'KILN' 'CD-RW VD-2' '1.00' CD-R,CD-RW\n");
  vd.insert("0,0,0", "CD-R");
  vd.insert("0,1,0", "CD-R");
  std::string a = vd.scratch() / "a.iso", b = vd.scratch() / "b.iso";
  writeFile(a, pattern(2048 * 1536, 4));
  writeFile(b, pattern(2048 * 1024, 5));
  vd.set("pace", "0.02");  // long enough for the two to overlap
  ToolRun both =
      vd.shell("(" + pipeWrite(a, 1536, "0,0,0") + ") > " + vd.scratch() / "a.log" + " 2>&1 & (" +
               pipeWrite(b, 1024, "0,1,0") + ") > " + vd.scratch() / "b.log" +
               " 2>&1 & for i in 1 2 3 4 5 6 7 8 9 10; do kiln-vdrive status > /dev/null;"
               " kiln-vdrive set medium CD-RW; done; wait %1 && wait %2");
  EXPECT_EQ(both.status, 0) << readFile(vd.scratch() / "a.log") << readFile(vd.scratch() / "b.log");
  EXPECT_EQ(bytesOf(vd.discImage("0,0,0"), 0, 2048 * 1536), readFile(a));
  EXPECT_EQ(bytesOf(vd.discImage("0,1,0"), 0, 2048 * 1024), readFile(b));
  std::string status = vd.status();
  EXPECT_THAT(status, HasSubstr("session 1: 0-1536 open"));
  EXPECT_THAT(status, HasSubstr("session 1: 0-1024 open"));
  EXPECT_THAT(status, HasSubstr("medium CD-RW"));
}

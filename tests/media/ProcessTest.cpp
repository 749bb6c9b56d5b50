/*
 * Runs real child programs through Process and checks their result codes, arguments, pipes, logs
 * and start trace. A test names the program, adds arguments, starts it with a directory and a flag
 * for separate error output, reads lines until null and then collects the result. Each LogCapture
 * is declared before the Process that uses it, because the destructor of Process still writes to
 * the log. Tests that change signal handling for the whole test program put it back before they
 * end, or later tests would run under it.
 */
#include "core/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "support/LogCapture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The first entry is the program, so the list must not be empty. The others pass through "%s"
// because addArg takes a format, and a percent sign in an argument would otherwise be interpreted.
std::unique_ptr<Process> makeProcess(Log& log, std::initializer_list<const char*> command) {
  auto it = command.begin();
  auto p = std::make_unique<Process>(log, *it);
  for (++it; it != command.end(); ++it) p->addArg("%s", *it);
  return p;
}

std::vector<std::string> readAll(Process& p) {
  std::vector<std::string> lines;
  while (const char* line = p.readLine(0)) lines.emplace_back(line);
  return lines;
}

// Everything the child writes to its standard output, read with the non-blocking calls.
std::string drainOutput(Process& p) {
  // A child such as cat ends only when its input does; with the input left open the loop below
  // would wait for it forever.
  p.closeInput();
  std::string out;
  char buffer[256];
  for (;;) {
    // Zero is the end of the output, a positive number is a count of bytes, and a negative one
    // means nothing has arrived yet, so the loop waits instead of spinning.
    int n = p.readOutput(buffer, sizeof buffer);
    if (n == 0) return out;
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else {
      p.waitForIO();
    }
  }
}

// Pads to at least five digits, as the log does: 42 becomes "00042", while a longer id stays
// whole.
std::string pid5(int pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%05d", pid);
  return text;
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  // The search resumes one character after the last hit, so overlapping hits count too: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Descriptors of this process that a child would inherit (not close-on-exec) beyond the
// standard three: whatever the test runner itself was started with.
std::set<int> inheritableDescriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  // Listing the directory opens a descriptor that shows up in the listing itself, so it is left
  // out.
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == own) continue;
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

bool isCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  // A closed descriptor makes fcntl return -1, which has all bits set; without the sign test it
  // would pass as close-on-exec.
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

}  // namespace

// --- Result codes ---------------------------------------------------------------------

struct ResultCase {
  const char* name;
  std::vector<const char*> command;
  const char* directory;
  int expected;
};

TEST(ProcessResult, CodesOfTheWaysAChildEnds) {
  LogCapture log;
  // An exit status comes back unchanged, 128 stands for a program that could not be executed, 129
  // for a directory that could not be entered, and a signal gives 1000 plus its number, so SIGKILL
  // (9) gives 1009.
  const ResultCase cases[] = {
      {"exit status", {"sh", "-c", "exit 3"}, nullptr, 3},
      {"success, bare name found on PATH", {"true"}, nullptr, 0},
      {"working directory is used", {"sh", "-c", "test \"$(pwd)\" = /"}, "/", 0},
      {"missing program by path", {"/nonexistent/kiln-no-such-program"}, nullptr, 128},
      {"missing program by bare name", {"kiln-no-such-program"}, nullptr, 128},
      {"working directory missing", {"true"}, "/nonexistent/kiln-dir", 129},
      {"ended by signal", {"sh", "-c", "kill -KILL $$"}, nullptr, 1009},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Process p(log, c.command[0]);
    for (size_t i = 1; i < c.command.size(); ++i) p.addArg("%s", c.command[i]);
    p.start(c.directory, false);
    // Holds for the failing cases as well: a missing program or directory shows up only in the
    // result, after a child has been created.
    EXPECT_GT(p.processId(), 0);
    readAll(p);
    EXPECT_EQ(p.getResult(), c.expected);
  }
}

TEST(ProcessResult, NeverStartedIsMinusOneWithoutWaiting) {
  LogCapture log(1, "Process");
  {
    Process p(log, "true");
    // The process id is -1 here too, and kill() takes -1 as every process the caller may signal,
    // so terminate must return without sending anything.
    EXPECT_EQ(p.getResult(), -1);
    EXPECT_EQ(p.terminate(), -1);
    EXPECT_EQ(p.readLine(0), nullptr);
    EXPECT_FALSE(p.hasLine());
  }
  EXPECT_THAT(log.text(), HasSubstr(" L* getResult() -1 -1\n"));
  EXPECT_THAT(log.text(), HasSubstr(" L* ~Process() true -1 result = -1\n"));
}

TEST(ProcessResult, TerminateGives1015AndLaterCallsDoNotWaitAgain) {
  LogCapture log(1, "Process");
  auto p = makeProcess(log, {"sleep", "30"});
  p->start(nullptr, false);
  int pid = p->processId();
  // SIGTERM is 15, hence 1015.
  EXPECT_EQ(p->terminate(), 1015);
  EXPECT_EQ(p->getResult(), 1015);
  EXPECT_EQ(p->terminate(), 1015);
  std::string text = log.text();
  EXPECT_THAT(text, HasSubstr(" L* start() sleep " + std::to_string(pid) + "\n"));
  // Only the first collection saw the result unknown; the later ones found it stored.
  EXPECT_EQ(countOf(text, "getResult() " + std::to_string(pid) + " -1\n"), 1) << text;
  EXPECT_EQ(countOf(text, "getResult() " + std::to_string(pid) + " 1015\n"), 1) << text;
}

TEST(ProcessResult, TerminateReachesAChildOfAThreadThatBlocksSigterm) {
  // Connection threads may block the termination signals; their children must not inherit
  // that, or terminate would wait for a child that never sees SIGTERM.
  LogCapture log;
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // The mask belongs to this thread, but fork and exec both hand it on, so start has to clear it
  // in the child.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto p = makeProcess(log, {"sleep", "30"});
  p->start(nullptr, false);
  int result = p->terminate();
  // Restored before the check, so that a failure does not leave SIGTERM blocked for the tests that
  // follow.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(result, 1015);
}

namespace {
// At file scope because a signal handler gets no argument through which to reach it.
int signalPipe[2] = {-1, -1};
void recordSignal(int) {
  unsigned char code = SIGTERM;
  ssize_t ignored = ::write(signalPipe[1], &code, 1);
  (void)ignored;
}
}  // namespace

TEST(ProcessResult, ASignalBeforeTheExecNeverRunsTheServersHandler) {
  // The server's handlers write to a pipe it shares with a freshly forked child; a SIGTERM
  // that reaches the child before its exec must end the child, not report to the server.
  ASSERT_EQ(::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK), 0);
  struct sigaction action {}, previous {};
  action.sa_handler = recordSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGTERM, &action, &previous), 0);
  LogCapture log;
  // Whether the signal lands before the exec is a matter of timing, so one round proves little;
  // many rounds make a hit likely.
  for (int i = 0; i < 200; ++i) {
    auto p = makeProcess(log, {"sleep", "30"});
    p->start(nullptr, false);
    // The code 1015 shows that SIGTERM itself ended the child; falling back on SIGKILL would give
    // 1009.
    EXPECT_EQ(p->terminate(1), 1015);
  }
  ::sigaction(SIGTERM, &previous, nullptr);
  unsigned char code;
  EXPECT_EQ(::read(signalPipe[0], &code, 1), -1) << "a child ran the handler";
  ::close(signalPipe[0]);
  ::close(signalPipe[1]);
}

TEST(ProcessResult, TerminateKillsAChildThatIgnoresSigterm) {
  // A decoder blocked on its input may ignore SIGTERM; the connection must not hang on it.
  LogCapture log;
  auto p = makeProcess(log, {"sh", "-c", "trap '' TERM; echo ready; sleep 30"});
  p->start(nullptr, false);
  // Without this wait SIGTERM could arrive before the trap is set, and the result would be 1015.
  ASSERT_NE(p->readLine(10), nullptr);  // the trap is in place
  // The child gets one second to react to SIGTERM, then SIGKILL, which cannot be ignored, ends it.
  EXPECT_EQ(p->terminate(1), 1009);
  EXPECT_EQ(p->getResult(), 1009);
}

TEST(ProcessResult, DestructionKillsARunningChild) {
  LogCapture log(1, "Process");
  int pid;
  {
    auto p = makeProcess(log, {"sleep", "30"});
    p->start(nullptr, false);
    // Copied out because the object is gone when the checks below need the id.
    pid = p->processId();
  }
  EXPECT_THAT(log.text(), HasSubstr(" L* ~Process() sleep " + std::to_string(pid) +
                                        " result = 1009\n"));
  // Collected, not left as a zombie.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessResult, FailedWaitGives256) {
  // With SIGCHLD ignored the system reaps children itself and the wait fails.
  LogCapture log;
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  Process p(log, "true");
  p.start(nullptr, false);
  readAll(p);
  int result = p.getResult();
  // Put back before the check, as every later test needs to collect its children. The code 256
  // lies just above the exit statuses 0 to 255 and cannot be mistaken for one.
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(result, 256);
}

// --- Argument list --------------------------------------------------------------------

TEST(ProcessArgs, At254ArgumentsTheNextOneIsRefused) {
  LogCapture log;
  Process p(log, "sh");
  p.addArg("-c");
  p.addArg("echo $#");
  p.addArg("sh");
  for (int i = 4; i <= 254; ++i) p.addArg("a%d", i);
  // The count includes the program name: 3 arguments for sh plus a4 to a254 make 254, and the name
  // makes 255.
  EXPECT_EQ(p.argCount(), 255);
  try {
    p.addArg("one too many");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message, "Process::addArg: to many args");
  }
  EXPECT_EQ(p.argCount(), 255);
  EXPECT_STREQ(p.arg(254), "a254");
  // The list handed to exec must end with a null pointer, so the refused argument must not have
  // taken this place.
  EXPECT_EQ(p.arg(255), nullptr);
  // The whole list reaches the program: sh sees the 251 arguments after its $0.
  p.start(nullptr, false);
  EXPECT_THAT(readAll(p), ::testing::ElementsAre("251"));
  EXPECT_EQ(p.getResult(), 0);
}

TEST(ProcessArgs, LongArgumentIsCutTo1023Characters) {
  LogCapture log;
  std::string longText(2000, 'x');
  Process p(log, "sh");
  p.addArg("-c");
  // The doubled percent sign survives addArg's formatting as a single one, leaving "%s" for the
  // shell's printf.
  p.addArg("printf %%s \"$1\" | wc -c");
  p.addArg("sh");
  p.addArg("%s", longText.c_str());
  // With its terminator the cut argument fills 1024 bytes.
  EXPECT_EQ(std::strlen(p.arg(4)), 1023u);
  // An argument added after the cut one is formatted normally and gets its own place.
  p.addArg("%d-%s", 7, "y");
  EXPECT_STREQ(p.arg(5), "7-y");
  p.start(nullptr, false);
  auto lines = readAll(p);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(std::stoi(lines[0]), 1023);
}

TEST(ProcessArgs, LogArgumentsWritesTheCommandLineAtLevel4) {
  LogCapture log(4);
  auto p = makeProcess(log, {"cdrecord", "-v", "dev=0,0,0"});
  p->logArguments();
  std::string text = log.text();
  EXPECT_THAT(text, HasSubstr(" L4 Process: <cdrecord>\n"));
  EXPECT_THAT(text, HasSubstr(" L4        1: <-v>\n"));
  EXPECT_THAT(text, HasSubstr(" L4        2: <dev=0,0,0>\n"));

  // The setting is looked up at each call, so lowering it on the live log silences the second one.
  log.settings().level = 3;
  p->logArguments();
  EXPECT_EQ(log.text(), text);
}

// --- Input and output -----------------------------------------------------------------

TEST(ProcessIO, SeparateErrorOutputGoesToReadLineAndStandardOutputToReadOutput) {
  LogCapture log;
  const char* script = "echo out1; echo err1 >&2; echo out2; echo err2 >&2";
  Process separate(log, "sh");
  separate.addArg("-c");
  separate.addArg("%s", script);
  separate.start(nullptr, true);
  EXPECT_GE(separate.errorFd(), 0);
  // Reading all errors before any output works because the few bytes of output fit into the pipe;
  // a child that filled it would block and never close its error output.
  EXPECT_THAT(readAll(separate), ::testing::ElementsAre("err1", "err2"));
  EXPECT_EQ(drainOutput(separate), "out1\nout2\n");
  EXPECT_EQ(separate.getResult(), 0);

  Process merged(log, "sh");
  merged.addArg("-c");
  merged.addArg("%s", script);
  merged.start(nullptr, false);
  EXPECT_EQ(merged.errorFd(), -1);
  // Both outputs share one pipe here, so the lines keep the order in which the shell wrote them.
  EXPECT_THAT(readAll(merged), ::testing::ElementsAre("out1", "err1", "out2", "err2"));
}

TEST(ProcessIO, ReadLineTimesOutAndALaterLineStillArrives) {
  LogCapture log;
  auto p = makeProcess(log, {"sh", "-c", "read x; echo \"got $x\"; read y; echo \"end $y\""});
  p->start(nullptr, false);
  // The child waits for input, so nothing can arrive before the time-out.
  try {
    // The limit is in seconds. A time-out is an exception rather than null, since null already
    // means the end of the output.
    p->readLine(1);
    FAIL() << "no time-out";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message, "timeout");
  }
  EXPECT_FALSE(p->hasLine());
  EXPECT_EQ(p->writeInput("later\n", 6), 6);
  const char* line = p->readLine(0);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "got later");
  // Nothing on standard output yet: the non-blocking read says so instead of waiting.
  char c;
  errno = 0;
  // A result of 0 would mean the end of the output, so "nothing yet" has to be -1 with EAGAIN.
  EXPECT_EQ(p->readOutput(&c, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  // Closing the input ends the child's second read with an empty line.
  p->closeInput();
  EXPECT_THAT(readAll(*p), ::testing::ElementsAre("end "));
  EXPECT_EQ(p->readLine(0), nullptr);
  EXPECT_EQ(p->getResult(), 0);
}

TEST(ProcessIO, RawInputAndOutputWithWaitForIO) {
  // The audio converters' loop: feed the child while taking its output, without blocking.
  LogCapture log;
  Process p(log, "cat");
  p.start(nullptr, true);
  std::string data;
  for (int i = 0; i < 20000; ++i) data += static_cast<char>('a' + i % 26);
  data += "\n";
  size_t sent = 0;
  std::string received;
  char buffer[4096];
  while (received.size() < data.size()) {
    ASSERT_GT(p.waitForIO(), 0);
    if (sent < data.size()) {
      // The pipe may take only part of the data or none, so sent advances by what was accepted and
      // the rest is offered in the next round.
      int n = p.writeInput(data.data() + sent, static_cast<int>(data.size() - sent));
      if (n > 0) sent += static_cast<size_t>(n);
      // Without this cat would keep waiting for more input and getResult would not return.
      if (sent == data.size()) p.closeInput();
    }
    int n = p.readOutput(buffer, sizeof buffer);
    if (n > 0) received.append(buffer, static_cast<size_t>(n));
    // The loop stops once all 20001 bytes are there, so an end seen inside it means lost data; -1
    // is fine and only leads to another wait.
    ASSERT_NE(n, 0) << "output ended early";
  }
  EXPECT_EQ(received, data);
  EXPECT_EQ(p.getResult(), 0);
}

TEST(ProcessIO, SetInputFdFeedsOneChildFromAnother) {
  LogCapture log;
  // The first child's standard output stays free for this because its errors are separate.
  auto producer = makeProcess(log, {"printf", "a\\nb\\n"});
  producer->start(nullptr, true);
  // The consumer takes over the descriptor it is given, while the producer goes on owning its
  // outputFd; a duplicate keeps the two from closing the same one.
  int handed = fcntl(producer->outputFd(), F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(handed, 0);
  Process consumer(log, "cat");
  consumer.setInputFd(handed);
  consumer.start(nullptr, false);
  // Taken over: the server's copy is gone once the child runs.
  EXPECT_EQ(fcntl(handed, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_THAT(readAll(consumer), ::testing::ElementsAre("a", "b"));
  EXPECT_EQ(consumer.getResult(), 0);
  EXPECT_EQ(producer->getResult(), 0);
}

TEST(ProcessIO, ChildGetsExactlyItsThreeStandardDescriptors) {
  LogCapture log;
  // Taken before the test opens anything, so that only what the runner itself brought along is
  // accepted.
  std::set<int> expected = inheritableDescriptors();
  expected.insert({0, 1, 2});
  // A descriptor of the server that the child must not see.
  int extra = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(extra, 0);
  // Another child that runs meanwhile: the pipes the server holds for it must not leak into
  // the next child either.
  Process other(log, "cat");
  // This cat gets no input and stays alive through both rounds, so its pipes are open each time
  // the probe starts.
  other.start(nullptr, true);
  for (bool separate : {false, true}) {
    SCOPED_TRACE(separate ? "separate error output" : "merged output");
    Process p(log, KILN_FD_PROBE);
    p.start(nullptr, separate);
    EXPECT_TRUE(isCloseOnExec(p.outputFd()));
    if (separate) {
      EXPECT_TRUE(isCloseOnExec(p.errorFd()));
    }
    std::set<int> seen;
    if (separate) {
      std::string out = drainOutput(p);
      for (size_t at = 0; at < out.size();) {
        // Every number has to end with a newline: that is what moves the position on and ends the
        // loop.
        size_t end = out.find('\n', at);
        seen.insert(std::stoi(out.substr(at, end - at)));
        at = end + 1;
      }
    } else {
      for (const std::string& line : readAll(p)) seen.insert(std::stoi(line));
    }
    EXPECT_EQ(p.getResult(), 0);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(seen.count(extra), 0u);
  }
  close(extra);
}

// --- Output log -----------------------------------------------------------------------

TEST(ProcessOutputLog, UpToLevel8LinesGoToTheMainLog) {
  LogCapture log(5);
  std::string path = log.dir() / "alice/child.001";
  // The shell-style printf turns these escapes into a carriage return and a newline. Both end a
  // line, so progress output that redraws itself is logged piece by piece.
  auto p = makeProcess(log, {"printf", "one\\rtwo\\n"});
  p->setOutputLog(path.c_str());
  EXPECT_EQ(p->run(), 0);
  std::string text = log.text();
  EXPECT_THAT(text, HasSubstr(" L5 S" + pid5(p->processId()) + " one\n"));
  EXPECT_THAT(text, HasSubstr(" L5 S" + pid5(p->processId()) + " two\n"));
  // The path was set, yet below level 9 it must not even create the file.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ProcessOutputLog, AtLevel9EachChildHasItsOwnFile) {
  LogCapture log(9);
  struct tm start{};
  // Years count from 1900 and months from 0, so this is 5 March 2024, 07:08:09. With tm_isdst at
  // -1 mktime works out daylight saving itself, and the name shows the same local time in any
  // zone.
  start.tm_year = 2024 - 1900;
  start.tm_mon = 2;
  start.tm_mday = 5;
  start.tm_hour = 7;
  start.tm_min = 8;
  start.tm_sec = 9;
  start.tm_isdst = -1;
  time_t began = mktime(&start);
  int counter = 0;
  String first = Process::childLogPath(log.log().logDir(), "alice", began, counter);
  EXPECT_EQ(first.str(), log.dir() / "alice/20240305070809.001");
  // The counter is passed by reference and raised before use, so two children of one session get
  // .001 and .002 even with the same start time.
  EXPECT_EQ(counter, 1);
  EXPECT_EQ(Process::childLogPath(log.log().logDir(), "alice", began, counter).str(),
            log.dir() / "alice/20240305070809.002");

  auto p = makeProcess(log, {"printf", "one\\rtwo\\n"});
  p->setOutputLog(first.c_str());
  EXPECT_EQ(p->run(), 0);
  // In the file, too, the carriage return has become a newline.
  EXPECT_EQ(readFile(first.str()), "one\ntwo\n");
  struct stat st;
  ASSERT_EQ(stat((log.dir() / "alice").c_str(), &st), 0);
  // Only the owner may enter the directory, as the files hold the full output of the children.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(log.text(), Not(HasSubstr(" S" + pid5(p->processId()) + " ")));
}

TEST(ProcessOutputLog, AFileThatCannotBeOpenedMeansNoCopy) {
  LogCapture log(9);
  // A plain file in the place of a directory makes every open below it fail, whatever rights the
  // test runs with.
  writeFile(log.dir() / "plain", "a file, not a directory");
  std::string path = log.dir() / "plain/child.001";
  auto p = makeProcess(log, {"echo", "still read"});
  p->setOutputLog(path.c_str());
  p->start(nullptr, false);
  EXPECT_THAT(readAll(*p), ::testing::ElementsAre("still read"));
  EXPECT_EQ(p->getResult(), 0);
  // The lines are not diverted to the main log when the file fails; the child's output still
  // reaches the reader as usual.
  EXPECT_THAT(log.text(), Not(HasSubstr("still read")));
}

// --- Start trace ----------------------------------------------------------------------

TEST(ProcessTrace, ChildMarksEachStepUnderChilds) {
  LogCapture log(1, "Process::start");
  struct TraceCase {
    const char* name;
    const char* program;
    const char* directory;
    const char* marks;
  };
  // A successful exec replaces the child's code, so mark 5 can appear only when exec has failed. A
  // directory that cannot be entered stops the child after mark 3, before the exec is tried.
  const TraceCase cases[] = {
      {"executed", "true", nullptr, "1\n2\n3\n4\n"},
      {"program missing", "/nonexistent/kiln-no-such-program", nullptr, "1\n2\n3\n4\n5\n"},
      {"directory missing", "true", "/nonexistent/kiln-dir", "1\n2\n3\n"},
  };
  for (const TraceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Process p(log, c.program);
    p.start(c.directory, false);
    // Waits for the child to end, so that its marks are complete before the file is read.
    p.getResult();
    EXPECT_EQ(readFile(log.dir() / ("childs/" + std::to_string(p.processId()))), c.marks);
  }
}

TEST(ProcessTrace, NoTraceWithoutTheKey) {
  // Neither a high level nor the shorter key "Process" turns the trace on; it takes
  // "Process::start".
  LogCapture log(8, "Process");
  Process p(log, "true");
  EXPECT_EQ(p.run(), 0);
  EXPECT_FALSE(std::filesystem::exists(log.dir() / "childs"));
}

#include "core/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/Exception.h"
#include "core/InputStream.h"
#include "core/Log.h"

namespace {

// Everything the child needs, prepared before the fork: after it, in a process that may have
// had other threads holding the allocator's or the log's locks, the child may only make
// async-signal-safe calls. Nothing here allocates.
struct ChildPlan {
  char* const* argv;
  const char* directory;  // nullptr: stay where we are
  int input;              // becomes standard input
  int output;             // becomes standard output
  int error;              // becomes standard error
  const int* pipes;       // the six pipe descriptors, closed after the dup2s
  bool trace;             // "Process::start" was among the debug keys
  char* tracePath;        // "logDir/childs/", the child appends its own pid
  size_t tracePrefixLength;
  size_t tracePathSize;
  sigset_t signalMask;  // the mask the program starts with
};

void traceMark(int fd, char step) {
  if (fd < 0) return;
  char text[2] = {step, '\n'};
  ssize_t ignored = ::write(fd, text, 2);
  (void)ignored;
}

// Appends the decimal digits of `value` (>= 0) at `at`, NUL-terminated, within `room` bytes.
void appendDecimal(char* at, size_t room, long value) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < sizeof digits);
  size_t i = 0;
  while (n > 0 && i + 1 < room) at[i++] = digits[--n];
  at[i] = '\0';
}

// makeDirs without the stack copy limits of the shared helper; mkdir is async-signal-safe.
void makeParentDirs(char* path) {
  for (char* p = path + 1; *p != '\0'; ++p) {
    if (*p == '/') {
      *p = '\0';
      ::mkdir(path, 0700);
      *p = '/';
    }
  }
}

[[noreturn]] void runChild(ChildPlan& plan) {
  int trace = -1;
  if (plan.trace) {
    appendDecimal(plan.tracePath + plan.tracePrefixLength,
                  plan.tracePathSize - plan.tracePrefixLength, static_cast<long>(::getpid()));
    makeParentDirs(plan.tracePath);
    trace = ::open(plan.tracePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    traceMark(trace, '1');
  }
  // Default dispositions first, while everything is still blocked (see `start`); then the
  // program's own mask. The calling thread may block signals that the program must receive
  // (connection threads block SIGTERM, which `terminate` relies on), and the mask survives
  // exec.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &defaults, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &plan.signalMask, nullptr);

  // dup2 clears close-on-exec on the copies, so exactly these three survive the exec.
  ::dup2(plan.input, STDIN_FILENO);
  ::dup2(plan.output, STDOUT_FILENO);
  ::dup2(plan.error, STDERR_FILENO);
  traceMark(trace, '2');
  for (int i = 0; i < 6; ++i) {
    if (plan.pipes[i] > STDERR_FILENO) ::close(plan.pipes[i]);
  }
  traceMark(trace, '3');
  if (plan.directory != nullptr && ::chdir(plan.directory) != 0) ::_exit(Process::kChdirFailed);
  traceMark(trace, '4');
  // glibc's execvp searches PATH with buffers on the stack, without allocating.
  ::execvp(plan.argv[0], plan.argv);
  traceMark(trace, '5');
  if (trace >= 0) ::close(trace);
  ::_exit(Process::kExecFailed);
}

void copyLimited(char* to, size_t size, const std::string& from) {
  std::snprintf(to, size, "%s", from.c_str());
}

}  // namespace

Process::Process(Log& log, const char* program) : log_(log) {
  size_t n = std::strlen(program);
  args_[0] = std::make_unique<char[]>(n + 1);
  std::memcpy(args_[0].get(), program, n + 1);
  argv_[0] = args_[0].get();
}

Process::~Process() {
  if (pid_ > 0 && result_ < 0) {
    ::kill(pid_, SIGKILL);
    getResult();
  }
  log_.debug("Process", "~Process() %s %d result = %d", argv_[0], pid_, result_);
  closeFd(outputLogFd_);
  lineReader_.reset();
  closeFd(inPipe_[0]);
  closeFd(inPipe_[1]);
  closeFd(outPipe_[0]);
  closeFd(outPipe_[1]);
  closeFd(errPipe_[0]);
  closeFd(errPipe_[1]);
}

void Process::closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

void Process::addArg(const char* format, ...) {
  if (argc_ >= kArgSlots - 1) throw Exception("Process::addArg: to many args");
  char buffer[kArgBufferSize];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) buffer[0] = '\0';
  size_t length = std::strlen(buffer);
  args_[argc_] = std::make_unique<char[]>(length + 1);
  std::memcpy(args_[argc_].get(), buffer, length + 1);
  argv_[argc_] = args_[argc_].get();
  ++argc_;
  argv_[argc_] = nullptr;
}

void Process::setInputFd(int fd) {
  closeFd(inPipe_[0]);
  inPipe_[0] = fd;
}

void Process::setOutputLog(const char* path) {
  closeFd(outputLogFd_);
  outputLog_ = OutputLog::kNone;
  if (log_.logLevel() <= 8) {
    outputLog_ = OutputLog::kMainLog;
    return;
  }
  makeDirs(path);
  outputLogFd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (outputLogFd_ >= 0) outputLog_ = OutputLog::kFile;
}

void Process::logArguments() {
  log_.log(4, emptyString + "Process: <" + argv_[0] + ">");
  for (int i = 1; i < argc_; ++i) {
    log_.log(4, String(formatLimitedF(kArgBufferSize + 32, "%8d: <%s>", i, argv_[i])));
  }
}

void Process::start(const char* directory, bool separateErrors) {
  if (inPipe_[0] < 0 && ::pipe2(inPipe_, O_CLOEXEC) != 0) {
    throw Exception("outPipe failed");
  }
  if (::pipe2(outPipe_, O_CLOEXEC) != 0) throw Exception("inPipe failed");
  if (separateErrors && ::pipe2(errPipe_, O_CLOEXEC) != 0) {
    throw Exception("errPipe failed");
  }

  // The child reads the configuration only from these copies.
  char debugKeys[1024];
  char logDir[1024];
  copyLimited(debugKeys, sizeof debugKeys, log_.debugKeys());
  copyLimited(logDir, sizeof logDir, log_.logDir());
  char tracePath[sizeof logDir + 32];
  int prefixLength = std::snprintf(tracePath, sizeof tracePath, "%s/childs/", logDir);

  int pipes[6] = {inPipe_[0], inPipe_[1], outPipe_[0], outPipe_[1], errPipe_[0], errPipe_[1]};
  ChildPlan plan{};
  plan.argv = argv_;
  plan.directory = directory;
  plan.input = inPipe_[0];
  plan.output = outPipe_[1];
  plan.error = separateErrors ? errPipe_[1] : outPipe_[1];
  plan.pipes = pipes;
  plan.trace = std::strstr(debugKeys, "Process::start") != nullptr;
  plan.tracePath = tracePath;
  plan.tracePrefixLength = static_cast<size_t>(prefixLength);
  plan.tracePathSize = sizeof tracePath;
  sigemptyset(&plan.signalMask);

  // No signal may run the server's handlers in the child before the exec: they write to
  // descriptors the child shares with the server (a SIGTERM sent to a child that has not yet
  // exec'd would otherwise end the server). All signals stay blocked across the fork; the
  // child puts every handler back to the default before it unblocks them.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) runChild(plan);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) throw Exception("fork failed");

  pid_ = pid;
  log_.debug("Process", "start() %s %d", argv_[0], pid_);
  closeFd(inPipe_[0]);
  closeFd(outPipe_[1]);
  closeFd(errPipe_[1]);

  int lineSource = separateErrors ? errPipe_[0] : outPipe_[0];
  if (lineSource < 0) throw Exception("open inStream failed");
  lineReader_ = std::make_unique<LineReader>(lineSource);
}

const char* Process::readLine(int timeoutSeconds) {
  if (!lineReader_) return nullptr;
  const char* line = lineReader_->readLine(timeoutSeconds);
  if (line != nullptr) copyToOutputLog(line);
  return line;
}

void Process::copyToOutputLog(const char* line) {
  switch (outputLog_) {
    case OutputLog::kNone:
      return;
    case OutputLog::kMainLog:
      if (log_.logLevel() >= 5) {
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "S%05d ", pid_);
        log_.log(5, emptyString + prefix + line);
      }
      return;
    case OutputLog::kFile: {
      // One write per line, so the file is complete up to the last line read.
      std::string text(line);
      text += '\n';
      size_t done = 0;
      while (done < text.size()) {
        ssize_t n = ::write(outputLogFd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
      return;
    }
  }
}

bool Process::hasLine() { return lineReader_ && lineReader_->hasLine(); }

int Process::readOutput(char* buffer, int size) {
  int flags = ::fcntl(outPipe_[0], F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(outPipe_[0], F_SETFL, flags | O_NONBLOCK);
  return static_cast<int>(::read(outPipe_[0], buffer, static_cast<size_t>(size)));
}

int Process::writeInput(const char* buffer, int size) {
  int flags = ::fcntl(inPipe_[1], F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(inPipe_[1], F_SETFL, flags | O_NONBLOCK);
  return static_cast<int>(::write(inPipe_[1], buffer, static_cast<size_t>(size)));
}

void Process::closeInput() { closeFd(inPipe_[1]); }

void Process::closeOutput() {
  // With merged output the line reader reads this descriptor: it goes first.
  if (errPipe_[0] < 0) lineReader_.reset();
  closeFd(outPipe_[0]);
}

int Process::waitForIO() {
  struct pollfd fds[2] = {{outPipe_[0], POLLIN, 0}, {inPipe_[1], POLLOUT, 0}};
  int n;
  do {
    n = ::poll(fds, 2, -1);
  } while (n < 0 && errno == EINTR);
  return n;
}

int Process::getResult() {
  log_.debug("Process", "getResult() %d %d", pid_, result_);
  if (pid_ <= 0 || result_ >= 0) return result_;
  lineReader_.reset();
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    result_ = kWaitFailed;
  } else if (WIFEXITED(status)) {
    result_ = WEXITSTATUS(status);
  } else if (WIFSTOPPED(status)) {
    result_ = kStopped;
  } else if (WIFSIGNALED(status)) {
    result_ = kSignalBase + WTERMSIG(status);
  } else {
    result_ = kWaitFailed;
  }
  return result_;
}

int Process::terminate(int graceSeconds) {
  if (pid_ > 0 && result_ < 0) {
    ::kill(pid_, SIGTERM);
    // Look for the end without collecting it (WNOWAIT), so that getResult stays the one
    // place that reaps the child and records its result.
    long long waitedMs = 0;
    for (int pauseMs = 1; waitedMs < graceSeconds * 1000LL; pauseMs = std::min(pauseMs * 2, 50)) {
      siginfo_t info{};
      int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
      if (rc == 0 && info.si_pid == pid_) return getResult();
      if (rc < 0 && errno != EINTR) break;
      ::usleep(static_cast<useconds_t>(pauseMs) * 1000);
      waitedMs += pauseMs;
    }
    ::kill(pid_, SIGKILL);
    return getResult();
  }
  return result_;
}

int Process::run() {
  start(nullptr, false);
  while (readLine(0) != nullptr) {
  }
  return getResult();
}

String Process::childLogPath(const std::string& logDir, const char* userName,
                             time_t connectionStart, int& counter) {
  struct tm t;
  localtime_r(&connectionStart, &t);
  ++counter;
  return String(formatLimitedF(4096, "%s/%s/%4d%02d%02d%02d%02d%02d.%03d", logDir.c_str(), userName,
                               t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                               t.tm_sec, counter));
}

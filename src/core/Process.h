// A child program with pipes on its standard descriptors, line input with a time-out and one
// result code for its end.
#pragma once

#include <time.h>

#include <array>
#include <memory>

#include "core/LineReader.h"
#include "core/String.h"

class Log;

/// Runs one external program as a child process. The argument list is handed to the system
/// as it stands (no shell); the child's standard input, output and error are pipes (or a
/// descriptor given with `setInputFd`). Every descriptor made here is close-on-exec, so a
/// child started by any thread gets exactly its three standard descriptors.
///
/// Result codes (`getResult`): -1 not started or not yet collected; 0..255 the exit status,
/// of which 128 means the program could not be executed and 129 that the working directory
/// could not be entered; 256 the wait failed; 257 the child was reported stopped; 1000 + N
/// the child was ended by signal N.
///
/// A Process belongs to the one thread that made it; nothing in it is locked.
class Process {
 public:
  /// Slots of the argument list: the program, at most 254 arguments and the null entry.
  static constexpr int kArgSlots = 256;
  /// Formatted arguments are cut to this size minus one.
  static constexpr int kArgBufferSize = 1024;

  static constexpr int kExecFailed = 128;
  static constexpr int kChdirFailed = 129;
  static constexpr int kWaitFailed = 256;
  static constexpr int kStopped = 257;
  static constexpr int kSignalBase = 1000;

  /// `program` is a path or a bare name looked up along PATH when the child executes it.
  /// `log` (not owned, outlives the process) gets the records and the copied output lines;
  /// the child is handed its debug keys and directory.
  Process(Log& log, const char* program);
  /// Kills (SIGKILL) and collects a child that still runs, then closes everything.
  virtual ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  /// Appends one argument formatted with printf rules, cut to 1023 characters. Throws
  /// "Process::addArg: to many args" when 254 arguments are already there.
  void addArg(const char* format, ...) __attribute__((format(printf, 2, 3)));
  /// The child's standard input is read from `fd` instead of a new pipe. Takes `fd` over:
  /// it is closed here once the child is started (or at destruction).
  void setInputFd(int fd);
  /// Where each line returned by `readLine` is copied: the main log when logLevel is 8 or
  /// less, otherwise the file `path` (truncated; its directories are made with mode 0700).
  /// A file that cannot be opened means no copy.
  void setOutputLog(const char* path);
  /// Writes the command line to the main log at level 4.
  void logArguments();
  /// Starts the child in `directory` (nullptr: the current one). With `separateErrors` its
  /// standard error gets a pipe of its own, which `readLine` then reads, and its standard
  /// output is left to `readOutput`. Throws on pipe, fork or reader failure; a program that
  /// cannot be executed only shows in `getResult`.
  void start(const char* directory, bool separateErrors);

  /// The next line of the child's output without its terminator, valid until the next read,
  /// or nullptr at the end of the output. `timeoutSeconds` 0 waits without limit; otherwise
  /// a wait without a complete line longer than that throws Exception("timeout").
  virtual const char* readLine(int timeoutSeconds);
  /// True when `readLine` has a complete line (or a full buffer) and will not block.
  bool hasLine();

  /// Non-blocking read from the output pipe: bytes read, 0 at its end, -1 when nothing is
  /// waiting or on error.
  int readOutput(char* buffer, int size);
  /// Non-blocking write to the input pipe; returns what the write returned.
  int writeInput(const char* buffer, int size);
  /// Closes the input pipe so that the child sees the end of its input.
  void closeInput();
  /// Closes the read end of the output pipe once a duplicate of it went to another child
  /// (`setInputFd`): only that child reads the output then, so when it ends early this
  /// child's writes fail instead of blocking for ever. Separate error output keeps working.
  void closeOutput();
  /// Blocks until the output pipe has bytes (or its end) or the input pipe takes bytes;
  /// returns the number of ready descriptors.
  int waitForIO();

  /// Read end of the output pipe, for handing to another child with `setInputFd`.
  int outputFd() const { return outPipe_[0]; }
  /// Read end of the error pipe (-1 without separate error output).
  int errorFd() const { return errPipe_[0]; }

  /// Collects the child's end (waiting for it) and returns the result code; later calls
  /// return the same value without waiting; -1 when the child was never started.
  int getResult();
  /// Sends SIGTERM to a child that runs and collects it; returns the result (1015). A child
  /// that is still there after `graceSeconds` is killed with SIGKILL (1009), so a program
  /// that ignores SIGTERM while it waits for input cannot hang the connection.
  int terminate(int graceSeconds = kTerminateGraceSeconds);
  static constexpr int kTerminateGraceSeconds = 10;
  /// `start` in the current directory with merged output, reads every line, returns
  /// `getResult`.
  int run();

  /// The child's process id, -1 before `start`.
  int processId() const { return pid_; }
  /// The program as given to the constructor.
  const char* program() const { return argv_[0]; }
  /// Entries of the argument list, the program included.
  int argCount() const { return argc_; }
  /// Entry `index` of the argument list (index `argCount()` is the null entry).
  const char* arg(int index) const { return argv_[index]; }

  /// Path of a child's own output file: "logDir/user/YYYYMMDDhhmmss.NNN" with the log's
  /// directory, the connection's user name, its start time (local time) and `counter`,
  /// which is incremented first, so the first child of a connection gets 001.
  static String childLogPath(const std::string& logDir, const char* userName,
                             time_t connectionStart, int& counter);

  /// The log this process writes to.
  Log& log() const { return log_; }

 private:
  enum class OutputLog { kNone, kMainLog, kFile };

  void copyToOutputLog(const char* line);
  static void closeFd(int& fd);

  Log& log_;
  int argc_ = 1;
  std::array<std::unique_ptr<char[]>, kArgSlots> args_;  // owns what argv_ points at
  char* argv_[kArgSlots] = {};                           // argv_[argc_] is always nullptr
  int pid_ = -1;
  int result_ = -1;
  int inPipe_[2] = {-1, -1};   // [0] is the child's input (or the `setInputFd` descriptor)
  int outPipe_[2] = {-1, -1};  // [1] is the child's standard output
  int errPipe_[2] = {-1, -1};  // [1] is the child's standard error when separate
  std::unique_ptr<LineReader> lineReader_;
  OutputLog outputLog_ = OutputLog::kNone;
  int outputLogFd_ = -1;
};

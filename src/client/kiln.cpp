// kiln: the command-line client of Kilnhost. Burns directory trees and audio files, blanks
// and copies discs, and manages the account, with a progress display for each phase.
//
//   kiln [--server HOST:PORT,...] [--quiet] COMMAND [OPTIONS] [ARGS]     (kiln --help)
//
// Exit status: 0 when the job was done (the disc written), 1 when it failed, 2 for a bad
// command line, 130 when it was cancelled with Ctrl-C.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "client/Credentials.h"
#include "client/Invocation.h"
#include "client/KnownServers.h"
#include "client/Messages.h"
#include "client/MultiServer.h"
#include "client/NativeClient.h"
#include "client/Progress.h"
#include "client/ServerFailure.h"
#include "client/StatusText.h"
#include "client/Timeout.h"
#include "client/Upload.h"
#include "client/Visible.h"
#include "core/Exception.h"

namespace {

volatile sig_atomic_t interruptCount = 0;

void onInterrupt(int) { interruptCount = interruptCount + 1; }

const char* lookup(const char* name) { return std::getenv(name); }

/// Raised when the user cancelled a job that was still waiting.
struct Cancelled {};

/// One conversation with the server: identification, login, the job, quit.
class Job {
 public:
  Job(const Invocation& inv, Credentials credentials)
      : inv_(inv),
        credentials_(std::move(credentials)),
        progress_(inv.quiet ? Progress::Style::Quiet
                  : ::isatty(STDOUT_FILENO) ? Progress::Style::Bars
                                            : Progress::Style::Lines,
                  stdout) {}

  int run() {
    const std::string& c = inv_.command;
    // What is to be sent is looked at before the server hears of it: a missing file, a name
    // clash or a tree too deep costs nothing there.
    std::vector<UploadItem> items;
    PlanOptions plan;
    plan.rockRidge = plan.joliet = !inv_.iso9660Only;
    plan.followOutside = inv_.followOutside;
    if (c == "burn") {
      items = planUpload(inv_.args, plan, warn);
      // The server would find the session empty only after the upload.
      if (items.empty()) {
        std::string names;
        for (size_t i = 0; i < inv_.args.size(); ++i) {
          names += (i == 0 ? "" : i + 1 == inv_.args.size() ? " and " : ", ") + inv_.args[i];
        }
        throw Exception("nothing to burn: %s %s empty", names.c_str(),
                        inv_.args.size() == 1 ? "is" : "are");
      }
    }
    if (c == "audio") {
      for (const std::string& file : inv_.args) checkTrack(file);
    }
    if (c == "burn" || c == "audio") {
      facts_ = serverFacts();
      if (c == "burn") checkBeforeUpload(items, plan);
      if (c == "audio") checkSessionLimit(audioBytes());
    }
    connect();
    int status = 0;
    if (c == "burn" || c == "audio") {
      openSession();
      const auto interrupted = [] { return interruptCount > 0; };
      try {
        if (c == "burn") {
          uploadItems(client_, items, progress_, interrupted);
        } else {
          uploadTracks(client_, inv_.args, progress_, interrupted);
        }
      } catch (const Exception& e) {
        progress_.finish();
        if (!e.is(ErrorKind::OverQuota)) throw;
        throw Exception(
            "%s",
            explainUploadFailure(e.context.str(), serverWords(ServerFailure::SessionTooBig), facts_)
                .c_str());
      }
      sendOptions();
      if (c == "burn" && inv_.append && !inv_.quiet) {
        std::printf("adding a session to the disc in the writer\n");
        std::fflush(stdout);
      }
      status = runJob("burnSession", Progress::Phase::Writing);
    } else if (c == "blank") {
      sendOptions();
      status = runJob("blank " + (inv_.args.empty() ? std::string("fast") : inv_.args[0]),
                      Progress::Phase::Blanking);
    } else if (c == "copy") {
      sendOptions();
      status = runJob("burnCopy", Progress::Phase::Writing);
    } else if (c == "sessions") {
      listSessions();
    } else if (c == "account") {
      expect("newAccount " + encodeName(inv_.args[1]) + " " + encodeName(inv_.args[2]));
      if (!inv_.quiet) {
        std::printf("account %s created; its password was mailed to %s\n", inv_.args[1].c_str(),
                    inv_.args[2].c_str());
      }
    } else if (c == "passwd") {
      changePassword();
    }
    quit();
    return status;
  }

 private:
  static void warn(const std::string& text) { std::fprintf(stderr, "kiln: %s\n", text.c_str()); }

  // What the server's configuration page says; nothing when it cannot be read (then the
  // server itself judges).
  ServerFacts serverFacts() const {
    try {
      return parseConfigPage(fetchPage(inv_.host, inv_.port, "/config.html", timeoutSetting(lookup)));
    } catch (const Exception&) {
      return ServerFacts();
    }
  }

  std::string medium() const {
    for (const std::string& option : inv_.options) {
      if (option.rfind("setMedium ", 0) == 0) return option.substr(10);
    }
    return "CD";
  }

  uint64_t audioBytes() const {
    uint64_t total = 0;
    for (const std::string& file : inv_.args) {
      struct stat st;
      if (::stat(file.c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
    }
    return total;
  }

  void checkSessionLimit(uint64_t bytes) const {
    if (facts_.sessionLimitMB && bytes > static_cast<uint64_t>(*facts_.sessionLimitMB) * 1048576) {
      // The limit is configured in units of 1024 x 1024 bytes; kiln's MB are 1000 x 1000.
      throw Exception(
          "the session holds %s MB, and the server takes at most %s MB for one "
          "session: burn the files in parts",
          megabytes(bytes).c_str(),
          megabytes(static_cast<uint64_t>(*facts_.sessionLimitMB) * 1048576).c_str());
    }
  }

  // The checks of a data session that need the server's facts: the names a server without
  // UTF-8 changes, the session limit and the room of the medium.
  void checkBeforeUpload(std::vector<UploadItem>& items, PlanOptions plan) {
    if (facts_.utf8 == false) {
      std::vector<std::string> changed;
      for (const UploadItem& item : items) {
        const size_t slash = item.name.rfind('/');
        const std::string last = slash == std::string::npos ? item.name : item.name.substr(slash + 1);
        if (nameOnDisc(last, true) != nameOnDisc(last, false)) changed.push_back(item.name);
      }
      if (!changed.empty()) {
        std::string list;
        for (size_t i = 0; i < changed.size() && i < 5; ++i) list += (i > 0 ? ", " : "") + changed[i];
        if (changed.size() > 5) list += " and " + std::to_string(changed.size() - 5) + " more";
        warn("the server does not write names as UTF-8 (its useUTF8 is false): accented and "
             "other non-ASCII letters will change on the disc in " + list);
        // The clashes among the names as that server writes them.
        plan.utf8 = false;
        items = planUpload(inv_.args, plan, [](const std::string&) {});
      }
    }
    const uint64_t bytes = uploadBytes(items);
    checkSessionLimit(bytes);
    // The image: every file in whole 2 KB sectors, and a sector for each entry's names.
    uint64_t image = 1 << 20;
    for (const UploadItem& item : items) image += (item.size + 2047) / 2048 * 2048 + 2048;
    const std::string m = medium();
    if (image > mediumBytes(m)) {
      throw Exception("the session needs about %s MB on the disc, more than a %s holds (%s MB)%s",
                      megabytes(image).c_str(), m == "CD" ? "CD" : m.c_str(),
                      megabytes(mediumBytes(m)).c_str(),
                      m == "CD" ? ": burn it onto a DVD with --dvd, or in parts" : ": burn it in parts");
    }
    job_.sessionBytes = image;
  }

  void connect() {
    client_.setTimeout(timeoutSetting(lookup));
    Reply greeting = client_.connect(inv_.host, inv_.port);
    if (!greeting.ok) throw Exception("the server refused the connection: %s", greeting.text.c_str());
    if (const std::optional<std::string> over = overServerMaximum(inv_.options, greeting.lines)) {
      throw Exception("%s", over->c_str());
    }
    expect("setProtocol 5");
    expect("client kiln 2.5.1");
    utsname u{};
    ::uname(&u);
    expect(std::string("system ") + encodeName(u.sysname) + " " + encodeName(u.release));
    expect("user noID " + encodeName(localUser()));
    // A new account is asked for by nobody: a login of the credentials (perhaps another
    // server's name) would only stand in its way.
    if (credentials_.present() && inv_.command != "account") {
      // The password never appears on the command line of kiln; the server logs it masked.
      Reply reply = client_.command("login " + encodeName(credentials_.user) + " " +
                                    encodeName(credentials_.password));
      if (!reply.ok) throw Exception("login as %s refused: %s", credentials_.user.c_str(),
                                     reply.text.c_str());
    }
  }

  // The local login name the server shows beside anonymous jobs.
  static std::string localUser() {
    const char* login = std::getenv("USER");
    if (login != nullptr && login[0] != '\0') return login;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name[0] != '\0') {
      return pw->pw_name;
    }
    return "unknown";
  }

  void openSession() { expect("newSession"); }

  void sendOptions() {
    for (const std::string& option : inv_.options) expect(option);
  }

  Reply expect(const std::string& line) {
    Reply reply = client_.command(line);
    if (!reply.ok) {
      const std::string word = line.substr(0, line.find(' '));
      throw Exception("%s", reply.text.empty() ? (word + " failed").c_str() : reply.text.c_str());
    }
    return reply;
  }

  // Runs a writing command with the progress display and Ctrl-C handling.
  int runJob(const std::string& line, Progress::Phase initial) {
    progress_.jobStarted(initial);
    bool cancelSent = false;
    bool warned = false;
    job_.command = inv_.command;
    job_.medium = medium();
    client_.setLineHandler([this](const std::string& l) {
      job_.notes.take(l);
      progress_.serverLine(l);
    });
    client_.setUntimed([this] { return progress_.waiting(); });
    client_.setWaitHook([&] {
      if (interruptCount == 0) return;
      if (progress_.waiting() && !cancelSent) {
        // Any line from the client ends a wait for a drive or a disc.
        client_.sendBytes("noop\n");
        cancelSent = true;
      } else if (!progress_.waiting() && !warned) {
        progress_.finish();
        std::fprintf(stderr,
                     "kiln: the disc is being written and cannot be stopped safely; "
                     "press Ctrl-C again to leave anyway\n");
        warned = true;
        interruptCount = 0;
      } else if (warned && interruptCount > 0) {
        throw Cancelled();
      }
    });
    Reply reply = client_.command(line);
    client_.setWaitHook(nullptr);
    client_.setLineHandler(nullptr);
    client_.setUntimed(nullptr);
    if (reply.ok) progress_.complete();
    progress_.finish();
    if (cancelSent) {
      client_.readReply();  // the noop that cancelled
      if (!reply.ok) throw Cancelled();
    }
    if (!reply.ok) {
      throw Exception("%s", reply.text.empty() ? "the job failed"
                                               : explainJobFailure(reply.text, job_).c_str());
    }
    if (!inv_.quiet) {
      std::printf("done: %s\n", doneText().c_str());
      if (inv_.command == "burn" && job_.medium != "DVD+RW") {
        if (inv_.append && job_.notes.earlierSessions) {
          std::printf("%s\n", *job_.notes.earlierSessions
                                  ? "the session was added after the disc's earlier sessions"
                                  : "the disc was blank: this is its first session");
        }
        const bool closed = std::find(inv_.options.begin(), inv_.options.end(), "setCloseCD") !=
                                inv_.options.end() ||
                            progress_.discClosed();
        if (!closed) std::printf("the disc stays open: kiln burn --append adds a further session\n");
      }
    }
    return 0;
  }

  // The sessions kept on the server, each with what it holds.
  void listSessions() {
    std::vector<std::string> names;
    for (const std::string& line : expect("listSessions").lines) {
      if (line.rfind("HINT ", 0) == 0) names.push_back(line.substr(5));
    }
    if (names.empty()) {
      std::printf("no sessions\n");
      return;
    }
    TextTable table{
        "Sessions on " + inv_.host + ":" + std::to_string(inv_.port), {"session", "holds"}, {}};
    bool numbered = false;
    for (const std::string& name : names) {
      long long files = 0, tracks = 0;
      for (const std::string& line : expect("getSessionInfo " + encodeName(name)).lines) {
        std::sscanf(line.c_str(), "HINT files %lld", &files);
        std::sscanf(line.c_str(), "HINT tracks %lld", &tracks);
      }
      const auto count = [](long long n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
      };
      // A data session's files are its track; an audio session holds tracks only.
      table.rows.push_back({visible(name), files > 0 ? count(files, "file", "files")
                                           : tracks > 0
                                               ? count(tracks, "audio track", "audio tracks")
                                               : "nothing yet"});
      numbered |= name.size() >= 4 && name.find_first_not_of("0123456789") == std::string::npos;
    }
    std::fputs(tableText(table).c_str(), stdout);
    if (numbered) {
      std::printf("(a session opened without a name is named by the number of its connection)\n");
    }
  }

  bool hasOption(const std::string& option) const {
    return std::find(inv_.options.begin(), inv_.options.end(), option) != inv_.options.end();
  }

  // What a job that succeeded did, in kiln's words: the server's text names its tool.
  std::string doneText() const {
    if (inv_.command == "blank") {
      return hasOption("setLaserOff")
                 ? "blanking simulated with the laser off; the disc is unchanged"
                 : "the disc is blank";
    }
    int copies = 1;
    for (const std::string& option : inv_.options) {
      if (option.rfind("setCopies ", 0) == 0) copies = std::atoi(option.c_str() + 10);
    }
    if (hasOption("setLaserOff")) {
      return copies > 1 ? std::to_string(copies) +
                              " writes simulated with the laser off; no disc was changed"
                        : "the write was simulated with the laser off; the disc is unchanged";
    }
    const std::string what = inv_.command == "copy" ? "copies" : "discs";
    std::string text = copies > 1               ? std::to_string(copies) + " " + what + " written"
                       : inv_.command == "copy" ? "the copy is written"
                                                : "the disc is written";
    if (hasOption("setVerify")) text += " and verified";
    return text;
  }

  void changePassword() {
    if (!credentials_.present()) throw Exception("passwd needs your account: set KILN_USER or the credentials file");
    const std::string first = readSecret("New password: ");
    const std::string second = readSecret("Again: ");
    if (first != second) throw Exception("the two passwords differ; nothing changed");
    if (first.empty()) throw Exception("an empty password is not allowed; nothing changed");
    expect("changePassword " + encodeName(first));
    if (credentials_.source != "environment") {
      storePassword(credentials_.source, credentials_, first);
      if (!inv_.quiet) std::printf("password changed; %s updated\n", credentials_.source.c_str());
    } else if (!inv_.quiet) {
      std::printf("password changed; set KILN_PASSWORD to the new one\n");
    }
  }

  // A line from the terminal without echo, or from standard input when it is no terminal.
  static std::string readSecret(const char* prompt) {
    const bool terminal = ::isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
      std::fputs(prompt, stderr);
      std::fflush(stderr);
      ::tcgetattr(STDIN_FILENO, &saved);
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
      std::fputc('\n', stderr);
    }
    if (!got) throw Exception("no password given");
    return line;
  }

  void quit() {
    try {
      client_.command("quit");
    } catch (const Exception&) {
      // The job is done; a server that closed first changes nothing.
    }
  }

  const Invocation& inv_;
  ServerFacts facts_;
  JobFacts job_;
  Credentials credentials_;
  NativeClient client_;
  Progress progress_;
};

}  // namespace

int main(int argc, char** argv) {
  Invocation inv;
  try {
    inv = parseInvocation(argc, argv, lookup);
  } catch (const Exception& e) {
    std::fprintf(stderr, "kiln: %s (kiln --help shows the usage)\n", e.message.c_str());
    return 2;
  }
  if (inv.command == "help") {
    std::fputs(usageText(), stdout);
    return 0;
  }
  struct sigaction action{};
  action.sa_handler = onInterrupt;  // no SA_RESTART: a wait returns to look at the flag
  ::sigaction(SIGINT, &action, nullptr);
  try {
    const auto warn = [](const std::string& text) { std::fprintf(stderr, "kiln: %s\n", text.c_str()); };
    // Every server is asked for TLS first.
    setTlsTrust(std::make_shared<KnownServers>(knownServersPath(lookup), caSetting(lookup), warn));
    if (inv.command == "status") return showStatus(inv, lookup, stdout, warn);
    selectServer(inv, lookup, stdout, warn);
    Job job(inv, loadCredentials(lookup, inv.host, inv.port));
    return job.run();
  } catch (const Cancelled&) {
    std::fprintf(stderr, "kiln: cancelled\n");
    return 130;
  } catch (const Exception& e) {
    std::fflush(stdout);
    if (e.is(ErrorKind::CannotConnect)) {
      std::fprintf(stderr, "kiln: %s\n", connectFailure(inv.host, inv.port).c_str());
    } else if (e.is(ErrorKind::ConnectionClosed)) {
      std::fprintf(stderr, "kiln: the connection to %s:%d was lost\n", inv.host.c_str(), inv.port);
    } else if (e.is(ErrorKind::Interrupted)) {
      std::fprintf(stderr, "kiln: cancelled\n");
      return 130;
    } else {
      std::fprintf(stderr, "kiln: %s\n", visible(e.message.str()).c_str());
    }
    return 1;
  }
}

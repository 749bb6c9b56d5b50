// kiln: the command-line client of Kilnhost. Burns directory trees and audio files, blanks
// and copies discs, and manages the account, with a progress display for each phase.
//
//   kiln [--server HOST:PORT,...] [--quiet] COMMAND [OPTIONS] [ARGS]     (kiln --help)
//
// Exit status: 0 when the job was done (the disc written), 1 when it failed, 2 for a bad
// command line, 130 when it was cancelled with Ctrl-C. find: 1 when no disc holds a matching
// file. check-disc: 0 when every file is intact, 3 (kCheckDiffers) when one is changed,
// missing or unreadable, 4 (kCheckNotInCatalogue) when no catalogue has the disc.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/Catalogue.h"
#include "client/Credentials.h"
#include "client/DiscCheck.h"
#include "client/DiscImage.h"
#include "client/Exports.h"
#include "client/Invocation.h"
#include "client/KnownServers.h"
#include "client/Messages.h"
#include "client/MultiServer.h"
#include "client/NativeClient.h"
#include "client/Progress.h"
#include "client/SavedSessions.h"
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
    const bool image = c == "burn" && inv_.image;
    const bool again = c == "burn" && !inv_.session.empty();
    checkSavedName();
    // An image to upload: what it is and how large.
    if (image && !inv_.args.empty()) imageBytes_ = checkImage(inv_.args[0]);
    if (c == "burn" && !image && !again) {
      items = planUpload(inv_.args, plan, warn);
      // The server would find the session empty only after the upload.
      if (items.empty() && inv_.serverFiles.empty()) {
        std::string names;
        for (size_t i = 0; i < inv_.args.size(); ++i) {
          names += (i == 0 ? "" : i + 1 == inv_.args.size() ? " and " : ", ") + inv_.args[i];
        }
        throw Exception("nothing to burn: %s %s empty", names.c_str(),
                        inv_.args.size() == 1 ? "is" : "are");
      }
      checkExportedNames(items);
      if (!inv_.bootImage.empty()) {
        std::vector<std::string> linked;
        for (const std::string& path : inv_.serverFiles) linked.push_back(exportedName(path));
        bootName_ = checkBootImage(items, inv_.bootImage, linked);
      }
    }
    if (c == "audio") {
      for (const std::string& file : inv_.args) checkTrack(file);
    }
    if ((c == "burn" && !again) || c == "audio") {
      facts_ = serverFacts();
      if (image) {
        if (!inv_.args.empty()) checkSessionLimit(imageBytes_);
        job_.sessionBytes = imageBytes_;
        checkImageFits(imageBytes_, inv_.args.empty() ? inv_.serverFiles[0] : inv_.args[0]);
      } else if (c == "burn") {
        checkBeforeUpload(items, plan);
      }
      if (c == "audio") checkSessionLimit(audioBytes());
    }
    connect();
    int status = 0;
    // The exported files are looked up before the session is opened.
    if (c == "burn" && !again) findExports(image);
    if (again) {
      status = burnAgain();
    } else if (c == "burn" || c == "audio") {
      openSession();
      const auto interrupted = [] { return interruptCount > 0; };
      try {
        if (image && !inv_.args.empty()) {
          uploadImage(client_, inv_.args[0], imageBytes_, progress_, interrupted);
        } else if (image) {
          expect("linkTrack " + encodeName(inv_.serverFiles[0]) + " iso");
        } else if (c == "burn") {
          // The exported files first: one the server will not link costs no upload.
          for (const std::string& path : inv_.serverFiles) {
            const Reply linked = client_.command("linkFile " + encodeName(path) + " " +
                                                 encodeName(exportedName(path)));
            if (!linked.ok) {
              throw Exception("--server-file %s: the server does not link it onto the disc (%s)",
                              path.c_str(), linked.text.c_str());
            }
          }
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
      if (!inv_.keep.empty()) recordOptions();
      sendOptions();
      if (!bootName_.empty()) expect("setBootImage " + encodeName(bootName_));
      if (c == "burn" && inv_.append && !inv_.quiet) {
        std::printf("adding a session to the disc in the writer\n");
        std::fflush(stdout);
      }
      if (inv_.keep.empty()) {
        status = runJob("burnSession", Progress::Phase::Writing);
      } else {
        status = burnKept();
      }
    } else if (c == "blank") {
      sendOptions();
      status = runJob("blank " + (inv_.args.empty() ? std::string("fast") : inv_.args[0]),
                      Progress::Phase::Blanking);
    } else if (c == "copy") {
      sendOptions();
      status = runJob("burnCopy", Progress::Phase::Writing);
    } else if (c == "sessions" && !inv_.args.empty()) {
      deleteSession(inv_.args[1]);
    } else if (c == "sessions") {
      listSessions();
    } else if (c == "exports") {
      listExports();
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

  // A conversation of the catalogue's commands: open, ask what is needed, close.
  bool loggedIn() const { return credentials_.present(); }
  void open() { connect(); }
  Reply ask(const std::string& line) {
    Reply reply = client_.command(line);
    if (!reply.ok && reply.text == "unknown command") {
      throw Exception("%s:%d keeps no catalogue of discs (a server from before it)",
                      inv_.host.c_str(), inv_.port);
    }
    if (!reply.ok)
      throw Exception("%s", reply.text.empty() ? "the server refused" : reply.text.c_str());
    return reply;
  }
  void close() { quit(); }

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

  // The options sent for the job: those of the command line, or a saved session's.
  const std::vector<std::string>& sentOptions() const {
    return replayed_.empty() ? inv_.options : replayed_;
  }

  std::string medium() const { return mediumOf(sentOptions()); }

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

  // An image written as it is takes the room of its bytes.
  void checkImageFits(uint64_t bytes, const std::string& name) const {
    const std::string m = medium();
    if (bytes <= mediumBytes(m)) return;
    throw Exception("%s holds %s MB, more than a %s holds (%s MB)%s", name.c_str(),
                    megabytes(bytes).c_str(), m.c_str(), megabytes(mediumBytes(m)).c_str(),
                    m == "CD" ? ": write it onto a DVD with --dvd" : "");
  }

  // Each exported file goes onto the disc under its own name, which nothing else may have:
  // the server would keep the first and drop the other without a word.
  void checkExportedNames(const std::vector<UploadItem>& items) const {
    std::map<std::string, std::string> taken;
    for (const UploadItem& item : items) {
      if (item.name.find('/') == std::string::npos) taken.emplace(item.name, item.local);
    }
    for (const std::string& path : inv_.serverFiles) {
      const std::string name = exportedName(path);
      auto [it, fresh] = taken.emplace(name, "the server's " + path);
      if (!fresh) {
        throw Exception("%s and the server's %s both become %s on the disc", it->second.c_str(),
                        path.c_str(), name.c_str());
      }
    }
  }

  // The entry of the export directory that `path` names, or nothing.
  std::optional<ExportEntry> exportEntry(const std::string& path) {
    Reply reply = client_.command("list " + encodeName(exportParent(path)));
    if (!reply.ok) return std::nullopt;
    const std::string name = exportedName(path);
    for (const std::string& line : reply.lines) {
      if (line.rfind("HINT ", 0) != 0) continue;
      std::optional<ExportEntry> entry = parseExportLine(line.substr(5));
      if (entry && entry->name == name) return entry;
    }
    return std::nullopt;
  }

  // Every --server-file is looked up in the export directory; an image must be a file that
  // fits the medium, and the exported files must fit beside the uploaded ones (what an
  // exported directory holds is not listed here: the server measures it).
  void findExports(bool image) {
    uint64_t linked = 0;
    for (const std::string& path : inv_.serverFiles) {
      const std::optional<ExportEntry> entry = exportEntry(path);
      if (!entry) {
        throw Exception(
            "--server-file %s: the server exports no such file (kiln exports lists "
            "what it does)",
            path.c_str());
      }
      if (image) {
        if (entry->directory) {
          throw Exception(
              "--server-file %s is a directory of the server, and --image writes an "
              "image file: burn it without --image",
              path.c_str());
        }
        if (entry->size == 0) {
          throw Exception("--server-file %s is empty, and an ISO 9660 image is not", path.c_str());
        }
        checkImageFits(entry->size, "the server's " + path);
        job_.sessionBytes = entry->size;
      } else if (!entry->directory) {
        linked += (entry->size + 2047) / 2048 * 2048 + 2048;
      }
    }
    const std::string m = medium();
    if (linked > 0 && job_.sessionBytes + linked > mediumBytes(m)) {
      throw Exception(
          "the session needs about %s MB on the disc with the server's files, more than a %s "
          "holds (%s MB)%s",
          megabytes(job_.sessionBytes + linked).c_str(), m.c_str(),
          megabytes(mediumBytes(m)).c_str(),
          m == "CD" ? ": burn it onto a DVD with --dvd, or in parts" : ": burn it in parts");
    }
    job_.sessionBytes += linked;
  }

  // The files of the export directory, or of its directory `inv_.args[0]`.
  void listExports() {
    const std::string path = inv_.args.empty() ? "/" : listedDirectory(inv_.args[0]);
    Reply reply = client_.command("list " + encodeName(path));
    if (!reply.ok) {
      if (path == "/") {
        throw Exception("the server's export directory cannot be read: it exports nothing (%s)",
                        reply.text.c_str());
      }
      throw Exception("%s is no directory of the server's exports (kiln exports lists them)",
                      inv_.args[0].c_str());
    }
    std::vector<ExportEntry> entries;
    for (const std::string& line : reply.lines) {
      if (line.rfind("HINT ", 0) != 0) continue;
      if (std::optional<ExportEntry> entry = parseExportLine(line.substr(5))) {
        entries.push_back(*entry);
      }
    }
    if (entries.empty()) {
      std::printf("%s\n", path == "/" ? "the server exports nothing" : "nothing in this directory");
      return;
    }
    const std::string where = path == "/" ? "" : " in " + visible(path);
    std::fputs(
        exportsText("Files exported by " + inv_.host + ":" + std::to_string(inv_.port) + where,
                    entries)
            .c_str(),
        stdout);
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

  void openSession() {
    expect(inv_.keep.empty() ? std::string("newSession") : "newSession " + encodeName(inv_.keep));
  }

  // The name of a saved session the command names: looked at before the server hears of it.
  void checkSavedName() const {
    std::string name;
    if (!inv_.session.empty()) {
      name = inv_.session;
    } else if (!inv_.keep.empty()) {
      name = inv_.keep;
    } else if (inv_.command == "sessions" && inv_.args.size() == 2) {
      name = inv_.args[1];
    } else {
      return;
    }
    if (!credentials_.present()) {
      throw Exception(
          "saved sessions belong to an account, and kiln works anonymously here: "
          "set KILN_USER and KILN_PASSWORD or the credentials file");
    }
    checkSessionName(name, credentials_.user);
  }

  // The account's saved sessions, as the server names them.
  std::vector<std::string> savedSessions() {
    std::vector<std::string> names;
    for (const std::string& line : expect("listSessions").lines) {
      if (line.rfind("HINT ", 0) == 0) names.push_back(line.substr(5));
    }
    return names;
  }

  // Refuses a name that is none of the account's sessions, before anything changes.
  void requireSaved(const std::string& name) {
    const std::vector<std::string> names = savedSessions();
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      throw Exception("%s has no saved session %s of %s (kiln sessions lists them)",
                      (inv_.host + ":" + std::to_string(inv_.port)).c_str(), visible(name).c_str(),
                      credentials_.user.c_str());
    }
  }

  struct SessionInfo {
    long long files = 0, tracks = 0, size = 0;
    std::string date;
  };

  SessionInfo sessionInfo(const std::string& name) {
    SessionInfo info;
    for (const std::string& line : expect("getSessionInfo " + encodeName(name)).lines) {
      std::sscanf(line.c_str(), "HINT files %lld", &info.files);
      std::sscanf(line.c_str(), "HINT tracks %lld", &info.tracks);
      std::sscanf(line.c_str(), "HINT size %lld", &info.size);
      if (line.rfind("HINT date ", 0) == 0) info.date = line.substr(10);
    }
    return info;
  }

  // The options kept with the session: recorded as the project of the same name, which the
  // server keeps in the account's directory.
  // A server that cannot record them still keeps the session: the burn goes on.
  void recordOptions() {
    const Reply reply = client_.command("saveProject " + encodeName(inv_.keep));
    if (!reply.ok) {
      warn("the server does not record the options of " + visible(inv_.keep) + " (" +
           visible(reply.text) + "): kiln burn --session " + visible(inv_.keep) +
           " writes it with the options given then");
      return;
    }
    for (const std::string& option : optionsToRecord(inv_.options)) expect("add " + option);
  }

  // The burn of a session kept by its name. It is kept whatever becomes of the burn, and
  // said so, unless the server deletes every session after its job (removeSessions).
  int burnKept() {
    const std::string name = visible(inv_.keep);
    const auto kept = [&] {
      const std::vector<std::string> names = savedSessions();
      return std::find(names.begin(), names.end(), inv_.keep) != names.end();
    };
    try {
      runJob("burnSession", Progress::Phase::Writing);
    } catch (const Exception& e) {
      if (e.is(ErrorKind::ConnectionClosed) || e.is(ErrorKind::Interrupted)) throw;
      bool stays = false;
      try {
        stays = kept();
      } catch (const Exception&) {
        // The failure of the burn is what the person reads.
      }
      if (!stays) throw;
      throw Exception(
          "%s; the session stays on the server as %s: kiln burn --session %s tries "
          "again",
          e.message.c_str(), name.c_str(), name.c_str());
    }
    if (!kept()) {
      warn("the server deletes every session after its job: " + name + " was not kept");
    } else if (!inv_.quiet) {
      std::printf(
          "the session is kept on the server as %s: kiln burn --session %s writes it "
          "again\n",
          name.c_str(), name.c_str());
    }
    return 0;
  }

  // Writes a saved session again: its kept options, replaced by those given now.
  int burnAgain() {
    const std::string& name = inv_.session;
    requireSaved(name);
    const SessionInfo info = sessionInfo(name);
    if (info.files == 0 && info.tracks == 0) {
      throw Exception("the saved session %s holds nothing to burn", visible(name).c_str());
    }
    std::vector<std::string> recorded;
    const Reply project = client_.command("loadProject " + encodeName(name));
    if (project.ok) {
      for (const std::string& line : project.lines) {
        if (line.rfind("HINT ", 0) == 0) recorded.push_back(line.substr(5));
      }
    }
    const std::vector<std::string> options =
        optionsToReplay(recorded, inv_.givenOptions, inv_.iso9660Only,
                        std::find(inv_.options.begin(), inv_.options.end(), "setWarnIfNotEmpty") !=
                            inv_.options.end());
    // Without kept options the session is written as a burn of today would write it.
    const std::vector<std::string>& sent = project.ok ? options : inv_.options;
    const std::string m = mediumOf(sent);
    if (static_cast<uint64_t>(info.size) > mediumBytes(m)) {
      throw Exception("the saved session %s holds %s MB, more than a %s holds (%s MB)",
                      visible(name).c_str(), megabytes(static_cast<uint64_t>(info.size)).c_str(),
                      m.c_str(), megabytes(mediumBytes(m)).c_str());
    }
    job_.sessionBytes = static_cast<uint64_t>(info.size);
    expect("openSession " + encodeName(name));
    for (const std::string& option : sent) expect(option);
    replayed_ = sent;
    if (inv_.append && !inv_.quiet) {
      std::printf("adding a session to the disc in the writer\n");
      std::fflush(stdout);
    }
    return runJob("burnSession", Progress::Phase::Writing);
  }

  static std::string mediumOf(const std::vector<std::string>& options) {
    for (const std::string& option : options) {
      if (option.rfind("setMedium ", 0) == 0) return option.substr(10);
    }
    return "CD";
  }

  void deleteSession(const std::string& name) {
    requireSaved(name);
    expect("deleteSession " + encodeName(name));
    if (!inv_.quiet) std::printf("session %s deleted\n", visible(name).c_str());
  }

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
    if (job_.notes.notCatalogued) {
      // The disc is written all the same; only find and check-disc will not know it.
      std::fflush(stdout);
      warn("the disc is not in the catalogue: " + visible(*job_.notes.notCatalogued) +
           " (kiln find and kiln check-disc will not know it)");
    }
    if (!inv_.quiet) {
      std::printf("done: %s\n", doneText().c_str());
      if (inv_.command == "burn" && job_.medium != "DVD+RW") {
        if (inv_.append && job_.notes.earlierSessions) {
          std::printf("%s\n", *job_.notes.earlierSessions
                                  ? "the session was added after the disc's earlier sessions"
                                  : "the disc was blank: this is its first session");
        }
        const bool closed = hasOption("setCloseCD") || progress_.discClosed();
        if (!closed) std::printf("the disc stays open: kiln burn --append adds a further session\n");
      }
    }
    return 0;
  }

  // The sessions kept on the server, each with what it holds, its size and when it last
  // changed (a server that does not tell the last two leaves them empty).
  void listSessions() {
    const std::vector<std::string> names = savedSessions();
    if (names.empty()) {
      std::printf("no sessions\n");
      return;
    }
    TextTable table{"Sessions on " + inv_.host + ":" + std::to_string(inv_.port),
                    {"session", "holds", "size", "changed"},
                    {}};
    bool numbered = false;
    for (const std::string& name : names) {
      const SessionInfo info = sessionInfo(name);
      const auto count = [](long long n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
      };
      // A data session's files are its track; an audio session holds tracks only.
      table.rows.push_back({visible(name),
                            info.files > 0    ? count(info.files, "file", "files")
                            : info.tracks > 0 ? count(info.tracks, "audio track", "audio tracks")
                                              : "nothing yet",
                            info.size > 0 ? sizeText(static_cast<uint64_t>(info.size)) : "",
                            localDateText(info.date)});
      numbered |= name.size() >= 4 && name.find_first_not_of("0123456789") == std::string::npos;
    }
    std::fputs(tableText(table).c_str(), stdout);
    if (numbered) {
      std::printf("(a session opened without a name is named by the number of its connection)\n");
    }
  }

  bool hasOption(const std::string& option) const {
    return std::find(sentOptions().begin(), sentOptions().end(), option) != sentOptions().end();
  }

  // What a job that succeeded did, in kiln's words: the server's text names its tool.
  std::string doneText() const {
    if (inv_.command == "blank") {
      return hasOption("setLaserOff")
                 ? "blanking simulated with the laser off; the disc is unchanged"
                 : "the disc is blank";
    }
    int copies = 1;
    for (const std::string& option : sentOptions()) {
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
  // burn --image: the bytes of the image to upload.
  uint64_t imageBytes_ = 0;
  // burn --boot: the boot image's name in the session.
  std::string bootName_;
  std::vector<std::string> replayed_;
  ServerFacts facts_;
  JobFacts job_;
  Credentials credentials_;
  NativeClient client_;
  Progress progress_;
};

constexpr const char* kOnlyForAccounts =
    "discs are remembered only for accounts: kiln logs in with KILN_USER and KILN_PASSWORD or "
    "the credentials file (kiln --help)";

// Runs `talk` with a conversation open to each server of `inv` that kiln has an account for,
// in the order they were named. With several servers, one that fails is skipped with a
// warning; with one, its failure is the command's. Returns how many servers were asked.
size_t askEachServer(const Invocation& inv, const std::function<void(const std::string&)>& warn,
                     const std::function<bool(Job&, const ServerAddress&)>& talk) {
  size_t asked = 0, failed = 0;
  for (const ServerAddress& server : inv.servers) {
    Invocation one = inv;
    one.host = server.host;
    one.port = server.port;
    Job job(one, loadCredentials(lookup, server.host, server.port));
    if (!job.loggedIn()) {
      if (inv.servers.size() > 1)
        warn("skipping " + visible(server.name()) + ": no account for it");
      continue;
    }
    ++asked;
    try {
      job.open();
      const bool more = talk(job, server);
      job.close();
      if (!more) break;
    } catch (const Exception& e) {
      if (inv.servers.size() == 1) throw;
      ++failed;
      warn("skipping " + visible(server.name()) + ": " +
           (e.is(ErrorKind::CannotConnect) ? connectFailure(server.host, server.port)
                                           : visible(e.message.str())));
    }
  }
  if (asked == 0) throw Exception("%s", kOnlyForAccounts);
  if (failed == asked) throw Exception("none of the servers answered");
  return asked;
}

// The most discs or files one answer of the catalogue holds.
constexpr size_t kCatalogueLimit = 1000;

std::string capped(const ServerAddress& server, const char* what, const char* narrower) {
  return visible(server.name()) + " tells of at most " + std::to_string(kCatalogueLimit) + " " +
         what + " at once: " + narrower + " shows the others";
}

// Two servers that keep one catalogue tell of the same discs: each is shown once.
std::string discKey(const DiscEntry& d) {
  return d.server + "\n" + std::to_string(d.id) + "\n" + d.date + "\n" + d.volume;
}

int listDiscs(const Invocation& inv, const std::function<void(const std::string&)>& warn) {
  std::vector<DiscEntry> discs;
  std::set<std::string> seen;
  const std::string command =
      "listDiscs" + (inv.args.empty() ? std::string() : " " + encodeName(inv.args[0]));
  askEachServer(inv, warn, [&](Job& job, const ServerAddress& server) {
    size_t lines = 0;
    for (const std::string& line : job.ask(command).lines) {
      std::optional<DiscEntry> d = parseDiscLine(line);
      lines += d ? 1 : 0;
      if (d && seen.insert(discKey(*d)).second) discs.push_back(std::move(*d));
    }
    if (lines >= kCatalogueLimit) warn(capped(server, "discs", "a filter"));
    return true;
  });
  // Newest first across the servers: the dates are of one form, in UTC.
  std::stable_sort(discs.begin(), discs.end(),
                   [](const DiscEntry& a, const DiscEntry& b) { return a.date > b.date; });
  if (discs.empty()) {
    std::printf(inv.args.empty() ? "no discs\n" : "no discs match %s\n",
                visible(inv.args.empty() ? "" : inv.args[0]).c_str());
    return 0;
  }
  std::fputs(discsTable(discs, inv.servers.size() > 1).c_str(), stdout);
  return 0;
}

int findFiles(const Invocation& inv, const std::function<void(const std::string&)>& warn) {
  const bool several = inv.servers.size() > 1;
  std::set<std::string> seen;
  size_t found = 0;
  askEachServer(inv, warn, [&](Job& job, const ServerAddress& server) {
    std::optional<DiscEntry> disc;
    bool shown = true;  // whether the files of the current disc are shown (not seen before)
    size_t files = 0;
    for (const std::string& line : job.ask("findFiles " + encodeName(inv.args[0])).lines) {
      if (std::optional<DiscEntry> d = parseDiscLine(line)) {
        shown = seen.insert(discKey(*d)).second;
        disc = std::move(d);
        continue;
      }
      std::optional<ManifestItem> f = parseManifestLine(line);
      files += f ? 1 : 0;
      if (f && disc && shown && f->kind == ManifestItem::Kind::File) {
        std::printf(
            "%s\n",
            foundLine(*disc, f->path, several ? serverOf(*disc, server.name()) : "").c_str());
        ++found;
      }
    }
    std::fflush(stdout);
    if (files >= kCatalogueLimit) warn(capped(server, "files", "a narrower pattern"));
    return true;
  });
  if (found == 0) {
    std::printf("no disc holds a file that matches %s\n", visible(inv.args[0]).c_str());
    return 1;
  }
  return 0;
}

// What check-disc's reading tells on a terminal: a line redrawn in place, at most ten times a
// second, with the megabytes read. A Ctrl-C stops the reading.
class ReadingLine {
 public:
  ReadingLine(const Invocation& inv, uint64_t total)
      : shown_(!inv.quiet && ::isatty(STDOUT_FILENO)), total_(total) {}
  ~ReadingLine() { finish(); }

  void operator()(uint64_t done) {
    if (interruptCount > 0) {
      finish();
      throw Cancelled();
    }
    done_ = done;
    const auto now = std::chrono::steady_clock::now();
    if (!shown_ || (open_ && now - last_ < std::chrono::milliseconds(100))) return;
    last_ = now;
    draw();
  }
  /// Draws the last figures and ends the line.
  void finish() {
    if (!open_) return;
    draw();
    std::fputc('\n', stdout);
    open_ = false;
  }

 private:
  void draw() {
    open_ = true;
    const int percent = total_ == 0 ? 100 : static_cast<int>(done_ * 100 / total_);
    std::printf("\rreading  %3d%%  %s of %s MB", percent, megabytes(done_).c_str(),
                megabytes(total_).c_str());
    std::fflush(stdout);
  }

  bool shown_;
  uint64_t total_;
  uint64_t done_ = 0;
  bool open_ = false;
  std::chrono::steady_clock::time_point last_;
};

int checkDisc(const Invocation& inv, const std::function<void(const std::string&)>& warn) {
  std::string target = inv.args.empty() ? configuredDevice(lookup) : inv.args[0];
  if (target.empty()) target = "/dev/sr0";
  DiscReader reader(target, inv.discSession > 0 ? sessionStart(target, inv.discSession) : 0);
  const std::string made =
      reader.created().empty() ? "at an unknown time" : createdText(reader.created());
  std::optional<DiscEntry> disc;
  std::vector<ManifestItem> manifest;
  std::string from;
  std::vector<std::string> asked;
  bool byVolumeOnly = false;
  askEachServer(inv, warn, [&](Job& job, const ServerAddress& server) {
    asked.push_back(server.name());
    const std::string created = reader.created().empty() ? "%" : reader.created();
    const auto find = [&](const std::string& when) {
      for (const std::string& line :
           job.ask("findDisc " + encodeName(reader.volume()) + " " + when).lines) {
        if (std::optional<DiscEntry> d = parseDiscLine(line); d && !disc) disc = std::move(d);
      }
    };
    find(created);
    // A DVD's writer makes its image itself, so the catalogue may lack the DVD's creation
    // time: then the volume name alone finds it, and kiln says so.
    if (!disc && created != "%") {
      find("%");
      if (disc && disc->medium.rfind("DVD", 0) != 0) disc.reset();
      byVolumeOnly = disc.has_value();
    }
    if (!disc) return true;
    from = server.name();
    for (const std::string& line : job.ask("getDiscManifest " + std::to_string(disc->id)).lines) {
      if (std::optional<ManifestItem> item = parseManifestLine(line)) manifest.push_back(*item);
    }
    return false;
  });
  if (!disc) {
    std::string names;
    for (size_t i = 0; i < asked.size(); ++i) {
      names += (i == 0 ? "" : i + 1 == asked.size() ? " or " : ", ") + visible(asked[i]);
    }
    std::printf("this disc is not in the catalogue of %s: volume '%s' made %s\n", names.c_str(),
                visible(reader.volume()).c_str(), made.c_str());
    return kCheckNotInCatalogue;
  }
  if (!inv.quiet) {
    const size_t n = reader.fileCount();
    std::printf("checking session %d of disc '%s' made %s (%s, written %s by %s): %zu %s\n",
                disc->session, visible(reader.volume()).c_str(), made.c_str(),
                visible(disc->medium).c_str(), discDay(*disc).c_str(),
                visible(serverOf(*disc, from)).c_str(), n, n == 1 ? "file" : "files");
    if (byVolumeOnly) {
      std::printf("(found by its volume name alone: the catalogue has no creation time for "
                  "this DVD)\n");
    }
    std::fflush(stdout);
  }
  // An image track is compared as a whole; the files of its tree as well when the manifest
  // names them.
  const auto holds = [&](ManifestItem::Kind kind) {
    return std::any_of(manifest.begin(), manifest.end(),
                       [kind](const ManifestItem& i) { return i.kind == kind; });
  };
  const bool image = holds(ManifestItem::Kind::Image), files = holds(ManifestItem::Kind::File);
  bool intact = true;
  for (const ManifestItem& item : manifest) {
    if (item.kind != ManifestItem::Kind::Image) continue;
    ReadingLine reading(inv, item.size);
    const std::string sha256 = reader.hashStart(item.size, [&](uint64_t done) { reading(done); });
    reading.finish();
    std::fputs(imageText(item, sha256, reader.size()).c_str(), stdout);
    intact = intact && sha256 == item.sha256;
  }
  if (files || !image) {
    ReadingLine reading(inv, reader.dataBytes());
    std::vector<DiscFile> read = reader.readFiles([&](uint64_t done) { reading(done); });
    reading.finish();
    const CheckOutcome outcome = compareWithManifest(manifest, read);
    std::fputs(outcomeText(outcome).c_str(), stdout);
    intact = intact && outcome.allIntact();
  }
  std::printf("%s\n", !intact           ? "the disc does not hold what was written"
                      : image && !files ? "the image is intact"
                                        : "every file is intact");
  return intact ? 0 : kCheckDiffers;
}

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
    if (inv.command == "discs") return listDiscs(inv, warn);
    if (inv.command == "find") return findFiles(inv, warn);
    if (inv.command == "check-disc") return checkDisc(inv, warn);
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

#include "web/Status.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/FileHandle.h"
#include "core/Log.h"
#include "core/HTMLEscape.h"
#include "web/StatusServer.h"
#include "web/StatusSource.h"
#include "web/TlsServer.h"

namespace {

constexpr const char* cellOpen = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
constexpr const char* cellClose = "</td>";
// The colour with its quotes but without the tag, for cells that need attributes of their own such
// as an alignment or a title.
constexpr const char* cellColor = "\"<i18n>colorTableCellBackground</i18n>\"";

// The tables are built as plain strings and made a String once: they are built for every
// status page.

// `value` (0 to 99) with two digits.
void appendTwoDigits(std::string& out, long long value) {
  // A value outside 0 to 99 would give characters that are no digits, so callers reduce it first.
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

// One cell holding `text`.
void appendCell(std::string& out, std::string_view text) {
  // `text` goes in as it stands, markup and markers included. Text from outside must be escaped
  // before it gets here.
  out += cellOpen;
  out += text;
  out += cellClose;
}

void appendCell(std::string& out, long long number) { appendCell(out, std::to_string(number)); }

// "HH:MM:SS" of `seconds` read as a time of day in UTC (whole days dropped).
void appendClock(std::string& out, long long seconds) {
  // A time already past shows as 00:00:00. 3725 gives 01:02:05, and 90000 gives 01:00:00 once the
  // whole day is dropped.
  if (seconds < 0) seconds = 0;
  seconds %= 86400;
  appendTwoDigits(out, seconds / 3600);
  out += ':';
  appendTwoDigits(out, seconds / 60 % 60);
  out += ':';
  appendTwoDigits(out, seconds % 60);
}

// A bar as wide as the percent done: the page needs no script to draw it.
void appendProgressBar(std::string& out, int percent) {
  // The number becomes a CSS width, so it is held between 0 and 100 to keep the bar within its
  // frame.
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  out += "<span class=\"bar\"><span style=\"width:";
  out += std::to_string(percent);
  out += "%\"></span></span>";
}

// "2026-12-21" for the statistics' "20261221"; any other text as it stands.
String readableDate(const String& date) {
  const std::string& d = date.str();
  // Only eight digits are taken for a date. The check also makes the cuts below valid, since
  // `substr` throws when it starts past the end.
  if (d.size() != 8 || d.find_first_not_of("0123456789") != std::string::npos) return date;
  return String(d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2));
}

// A size as people read it: "512 B", "3.1 MB", "737 MB", "4.7 GB" (units of 1000, as kiln
// gives its sizes: a CD holds 737 MB), with the reader's decimal separator.
String readableSize(int64_t bytes) {
  if (bytes < 0) bytes = 0;
  if (bytes < 1000) return String(std::to_string(bytes) + " B");
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000;
  size_t unit = 0;
  // 999.96 kB would round to "1000 kB": from there on the next unit reads better.
  while (value >= 999.5 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  // Tenths, counted in whole numbers so that no rounding of the library shows.
  const long long tenths = static_cast<long long>(value * 10 + 0.5);
  std::string text = tenths < 100
                         ? std::to_string(tenths / 10) + "<i18n>decimalSeparator</i18n>" +
                               std::to_string(tenths % 10)
                         : std::to_string((tenths + 5) / 10);
  return String(text + " " + kUnits[unit]);
}

// "1 project", "2 projects": the count and its word in the number it takes.
std::string counted(long long count, const char* one, const char* many) {
  return std::to_string(count) + " <i18n>" + (count == 1 ? one : many) + "</i18n>";
}

// The state of a writer at work, as the page names it; none when the writer is not at work.
const char* writerAtWork(DriveState state) {
  // All states are listed and there is no default, so a compiler that checks switches can point
  // here when a state is added.
  switch (state) {
    case DriveState::Blanking: return "<i18n>blanking CD-RW</i18n> (cdrecord)";
    case DriveState::CreatingImage: return "<i18n>creating image</i18n> (mkisofs)";
    case DriveState::Writing: return "<i18n>writing</i18n> (cdrecord)";
    case DriveState::Fixating: return "<i18n>fixating</i18n> (cdrecord)";
    case DriveState::Verifying: return "<i18n>verifying</i18n>";
    case DriveState::Free:
    case DriveState::Reserved:
    case DriveState::Reading: break;
  }
  return nullptr;
}

// The state of a reader as the page names it ("" for a state readers never have).
const char* readerState(DriveState state) {
  switch (state) {
    case DriveState::Free: return "<i18n>free</i18n>";
    case DriveState::Reserved: return "<i18n>reserved</i18n>";
    case DriveState::Reading: return "<i18n>reading</i18n>";
    case DriveState::Blanking:
    case DriveState::CreatingImage:
    case DriveState::Writing:
    case DriveState::Fixating:
    case DriveState::Verifying: break;
  }
  return "";
}

}  // namespace

// The sessions are loaded before the server starts, so that its first request already finds the
// table filled. Port 0 means no status server.
void Status::init(PortOpener openPort) {
  log_.detail("Status::Status()");
  loadSessions();
  const int port = config_.statusPortNo();
  if (port == 0) return;
  auto* server = new StatusServer(port, std::move(openPort), *this, log_);
  int rc = server->start();
  // A server that can't start is logged and deleted, and the program goes on without it. One that
  // runs is not deleted here.
  if (rc != 0) {
    log_.log(1, emptyString + "cannot start the status server: error " + rc);
    delete server;
  }
}

String Status::writersTable() const {
  std::string rows;
  const int count = config_.writerCount();
  const bool showUsers = config_.showUsers();
  for (int i = 0; i < count; ++i) {
    std::optional<DriveSnapshot> drive;
    if (source_ != nullptr) drive = source_->writer(i);
    if (!drive) continue;
    rows += "<tr>";
    appendCell(rows, i);
    rows += cellOpen;
    appendHtmlEscaped(rows, config_.writerType(i).view());
    rows += cellClose;
    rows += cellOpen;
    if (drive->state == DriveState::Free) {
      rows += "<i18n>free</i18n>";
      rows += cellClose;
      rows += cellOpen;
      rows += "&nbsp;";
    } else if (drive->state == DriveState::Reserved) {
      rows += "<i18n>reserved</i18n>";
      if (showUsers) {
        rows += " <i18n>by</i18n> ";
        appendHtmlEscaped(rows, drive->owner);
      }
      rows += cellClose;
      rows += cellOpen;
      appendClock(rows, static_cast<long long>(drive->reservedUntil) -
                            static_cast<long long>(std::time(nullptr)));
    } else {
      const char* atWork = writerAtWork(drive->state);
      if (atWork != nullptr) rows += atWork;
      rows += cellClose;
      rows += cellOpen;
      rows += "&nbsp;";
      rows += std::to_string(drive->percent);
      rows += '%';
      if (atWork != nullptr) appendProgressBar(rows, drive->percent);
    }
    rows += cellClose;
    rows += "</tr>";
  }
  return String(rows);
}

String Status::readersTable() const {
  std::string rows;
  if (!config_.copySupport()) return String();
  const std::vector<String> readers = config_.readers();
  for (size_t i = 0; i < readers.size(); ++i) {
    std::optional<DriveSnapshot> drive;
    if (source_ != nullptr) drive = source_->reader(static_cast<int>(i));
    if (!drive) continue;
    rows += "<tr>";
    appendCell(rows, static_cast<long long>(i));
    rows += cellOpen;
    appendHtmlEscaped(rows, readers[i].view());
    rows += cellClose;
    appendCell(rows, readerState(drive->state));
    rows += "</tr>\n";
  }
  return String(rows);
}

// Two rows, each with the number in use beside the configured limit. A missing source or store
// counts as 0, so the rows are there in any case.
String Status::connectionsTable() const {
  const int live = source_ != nullptr ? source_->liveConnections() : 0;
  std::optional<StoreSnapshot> store;
  if (source_ != nullptr) store = source_->store();
  const int active = store ? store->activeCount : 0;
  std::string table = "<tr>\n";
  appendCell(table, "<i18n>Connections</i18n>");
  appendCell(table, live);
  appendCell(table, config_.maxOpenConnections());
  table += "</tr><tr>\n";
  appendCell(table, "<i18n>Projects</i18n>");
  appendCell(table, active);
  appendCell(table, config_.maxOpenSessions());
  table += "</tr>\n";
  return String(table);
}

String Status::sessionsTable() const {
  std::string table =
      "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n"
      "<th><i18n>No</i18n></th><th><i18n>Date</i18n></th><th><i18n>Time</i18n></th>"
      "<th><i18n>User</i18n></th><th><i18n>Size</i18n></th><th><i18n>Result</i18n></th>\n"
      "</tr>\n";
  // Held while the rows are joined, since `addSession` may overwrite a slot at the same time.
  MutexLock lock(mutex_);
  // Runs from the newest session to the oldest. In a full ring of 5 slots that starts at 2, the
  // slots come out as 1, 0, 4, 3, 2. The rows were made and escaped by `addSession`.
  for (int i = ringCount_ - 1; i >= 0; --i) {
    table += "<tr>";
    table += recentSessions_[static_cast<size_t>((ringStart_ + i) % kRecentSessions)];
    table += "</tr>\n";
  }
  return String(table);
}

String Status::storeTable() const {
  std::optional<StoreSnapshot> store;
  if (source_ != nullptr) store = source_->store();
  if (!store) return String();
  // The limits are configured in units of 1024 x 1024 bytes; the page shows them as
  // every other size.
  std::string table = "<tr>";
  appendCell(table, counted(store->sessionsTotal, "project", "projects"));
  appendCell(table, readableSize(int64_t{config_.maxMBytesPerSession()} * 1048576).str() +
                        " <i18n>per project</i18n>");
  table += "</tr><tr>";
  appendCell(table, readableSize(int64_t{store->sizeInKBytes} * 1024).view());
  appendCell(table, readableSize(int64_t{store->maxSizeInKBytes} * 1024).view());
  table += "</tr>\n";
  return String(table);
}

String Status::statisticsTable() const {
  int sessionsNow;
  int sessionsBefore;
  int64_t bytesNow;
  int64_t bytesBefore;
  {
    MutexLock lock(mutex_);
    sessionsNow = sessionsNow_;
    sessionsBefore = sessionsBefore_;
    bytesNow = bytesNow_;
    bytesBefore = bytesBefore_;
  }
  std::string table = "<tr>";
  appendCell(table, "<i18n>Sessions</i18n>");
  appendCell(table, sessionsNow);
  appendCell(table, sessionsBefore + sessionsNow);
  table += "</tr>\n<tr>";
  appendCell(table, "<i18n>Written</i18n>");
  appendCell(table, readableSize(bytesNow).view());
  appendCell(table, readableSize(bytesBefore + bytesNow).view());
  table += "</tr>\n";
  return String(table);
}

void Status::reloadIfBroken() {
  if (!config_.configError()) return;
  config_.reload();
  if (!config_.configError() && source_ != nullptr) source_->initServer();
}

String Status::configError() const {
  if (std::optional<Exception> error = config_.configError()) {
    // The hint is the checks' own HTML; its first "[...]" is a command to type.
    std::string h = error->hint.str();
    size_t open = h.find('[');
    if (open != std::string::npos) {
      h.replace(open, 1, "\n<table bgcolor=#E0E0E0 cellpadding=10 width=100%><tr><td>\n");
    }
    size_t close = h.find(']');
    if (close != std::string::npos) h.replace(close, 1, "\n</td></tr></table>\n");
    return emptyString + "<h2>Server Configuration Error</h2>\n" + "<h3>" +
           htmlEscape(error->message) + "</h3>\n" + h + "\n" +
           "<h3>Reload this page to try again!</h3>\n";
  }
  if (source_ == nullptr || !source_->store()) {
    return emptyString + "<h1>Problem: store == NULL</h1>\n" + "<h2>Make sure you have " +
           "glibc2/libc6 installed!</h2>\n";
  }
  return String();
}

void Status::addSession(const String& date, const String& time, const String& user,
                        int64_t sizeInBytes, const JobResult& result, const String& kind) {
  // Taken before the lock: nothing of a failure's text goes further than this line.
  const bool ok = result.succeeded();
  const std::string shown = result.shown().str();
  MutexLock lock(mutex_);
  if (ok) {
    ++sessionsNow_;
    if (sizeInBytes > 0) bytesNow_ += sizeInBytes;
  }
  ++rowNumber_;
  // Date and size as people read them; the exact byte count stays at hand in the cell's
  // title, and the statistics files keep the raw values.
  String row = emptyString + cellOpen + rowNumber_ + cellClose + cellOpen +
               htmlEscape(readableDate(date)) + cellClose + cellOpen + htmlEscape(time) +
               cellClose + "<td align=\"center\" bgcolor=" + cellColor + ">" +
               (config_.showUsers() ? htmlEscape(user) : String("<i18n>anonymous</i18n>")) +
               cellClose + "<td align=\"right\" bgcolor=" + cellColor + " title=\"" +
               std::to_string(sizeInBytes) + " <i18n>bytes</i18n>\">" + readableSize(sizeInBytes) +
               cellClose + cellOpen +
               (ok ? htmlEscape(result.text())
                   : emptyString + "<i18n>" + JobResult::kFailed + "</i18n>") +
               cellClose;
  const size_t slot = static_cast<size_t>((ringStart_ + ringCount_) % kRecentSessions);
  if (ringCount_ == kRecentSessions) {
    ringStart_ = (ringStart_ + 1) % kRecentSessions;
  } else {
    ++ringCount_;
  }
  recentSessions_[slot] = row.str();
  recentRecords_[slot] = {date.str(), time.str(), user.str(), kind.str(), sizeInBytes, shown};
}

// Hands out copies, newest first, so the caller can use them after the lock is released.
std::vector<Status::SessionRecord> Status::recentSessions() const {
  std::vector<SessionRecord> records;
  MutexLock lock(mutex_);
  for (int i = ringCount_ - 1; i >= 0; --i) {
    records.push_back(recentRecords_[static_cast<size_t>((ringStart_ + i) % kRecentSessions)]);
  }
  return records;
}

void Status::loadSessions() {
  const std::string path = config_.logDir() + "/sessions";
  FileHandle file(std::fopen(path.c_str(), "re"));
  if (file) {
    char line[kSessionsLineSize];
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
      line[std::strcspn(line, "\n")] = '\0';
      // Words separated by blanks and tabs, each with where it ends.
      std::vector<std::string> words;
      std::vector<size_t> ends;
      size_t at = 0;
      const size_t length = std::strlen(line);
      while (words.size() < 7) {
        while (at < length && (line[at] == ' ' || line[at] == '\t')) ++at;
        if (at >= length) break;
        size_t start = at;
        while (at < length && line[at] != ' ' && line[at] != '\t') ++at;
        words.emplace_back(line + start, at - start);
        ends.push_back(at);
      }
      if (words.size() < 6) continue;
      const std::string& size = words[5];
      if (size.empty() || size.size() > 18 ||
          size.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      auto cut = [](const std::string& w) { return String(w.substr(0, kSessionsWordSize)); };
      // The result as the file keeps it; the row takes its public form.
      const JobResult result = JobResult::fromText(
          words.size() == 7 ? std::string(line + ends[6]) : std::string());
      addSession(cut(words[0]), cut(words[1]), cut(words[2]), std::stoll(size), result,
                 words.size() >= 7 ? cut(words[6]) : String());
    }
  }
  MutexLock lock(mutex_);
  sessionsBefore_ = sessionsNow_;
  bytesBefore_ = bytesNow_;
  sessionsNow_ = 0;
  bytesNow_ = 0;
}

bool Status::takesTls(int fd) const {
  return tls_ != nullptr && tls_->enabled() && TlsServer::startsHandshake(fd);
}

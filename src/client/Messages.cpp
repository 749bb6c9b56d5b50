/*
 * Turns what the server and the network say into sentences for a person, and says what to do next.
 * While a job runs, its informational lines go one by one into JobNotes; when it fails, those
 * notes travel inside JobFacts to explainJobFailure, which classes the failure text with
 * readServerFailure and fills in room, copy number or tool complaint. The limits come from two
 * places: the configuration page for the session size, the greeting lines for copies and speed.
 * Apart from connectFailure, which opens sockets of its own, the functions work only on the text
 * and facts they are handed.
 */
#include "client/Messages.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/ServerFailure.h"
#include "core/Hints.h"

namespace {

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// Whether a tool's line reads as its complaint: "cdrecord: No disk / Wrong disk!",
// "genisoimage: Error: ...", ":-( unable to ...", a sense text.
bool isToolError(const std::string& text) {
  // These marks are enough by themselves; any other line must begin with the name of a known
  // program.
  if (startsWith(text, ":-(") || contains(text, "Sense Code") || contains(text, "Error"))
    return true;
  const size_t colon = text.find(": ");
  // A space before the colon means the line does not start with a program name: "Track 01: done"
  // is turned down, while "wodim: No disk" goes on to the name check.
  if (colon == std::string::npos || text.find(' ') < colon) return false;
  const std::string program = text.substr(0, colon);
  for (const char* name :
       {"cdrecord", "wodim", "mkisofs", "genisoimage", "growisofs", "cdrdao", "dvd+rw-format"}) {
    // A part of the word is enough, so a program given with its path, as in "/usr/bin/wodim: ...",
    // matches too.
    if (contains(program, name)) return true;
  }
  return false;
}

}  // namespace

// A key that is absent or has an unusable value leaves its field empty, which callers must read as
// unknown and not as zero or false.
ServerFacts parseConfigPage(const std::string& html) {
  ServerFacts facts;
  auto value = [&html](const char* key) -> std::optional<std::string> {
    const std::string marker = std::string(key) + " = ";
    for (size_t at = html.find(marker); at != std::string::npos; at = html.find(marker, at + 1)) {
      // The key must open a line or follow a tag. Otherwise a longer key that ends in the same
      // letters would match; the search then goes on one character further.
      if (at > 0 && html[at - 1] != '\n' && html[at - 1] != '>') continue;
      const size_t start = at + marker.size();
      const size_t end = html.find_first_of("<\n", start);
      return html.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    return std::nullopt;
  };
  if (auto limit = value("maxMBytesPerSession")) {
    char* end = nullptr;
    const long long mb = std::strtoll(limit->c_str(), &end, 10);
    // The whole value must be a positive number: "700" is taken, while "700 MB", "0" and an empty
    // value leave the limit unknown.
    if (end != limit->c_str() && *end == '\0' && mb > 0) facts.sessionLimitMB = mb;
  }
  if (auto utf8 = value("useUTF8")) {
    if (*utf8 == "true") facts.utf8 = true;
    if (*utf8 == "false") facts.utf8 = false;
  }
  return facts;
}

// Called for each line as it arrives; a later line of the same sort replaces what an earlier one
// left.
void JobNotes::take(const std::string& line) {
  const std::string hint = startsWith(line, "HINT ") ? line.substr(5) : std::string();
  if (const std::optional<hints::Capacity> capacity = hints::parseCapacity(hint)) {
    freeKB = capacity->remainingKB;
  } else if (const std::optional<hints::Msinfo> msinfo = hints::parseMsinfo(hint)) {
    // A next writable position above zero means that something was written before this session.
    earlierSessions = msinfo->nextWritableKB > 0;
  } else if (startsWith(hint, "the disc is not in the catalogue: ")) {
    // 34 is the length of the phrase tested above, its last space included; the two must change
    // together.
    notCatalogued = hint.substr(34);
  } else if (startsWith(line, "CDRECORD ") || startsWith(line, "MKISOFS ")) {
    const std::string text = line.substr(line.find(' ') + 1);
    // Ordinary progress lines do not overwrite an earlier complaint, so the last real error
    // survives until the job ends.
    if (isToolError(text)) toolError = text;
  }
}

std::string megabytes(uint64_t bytes) {
  char text[32];
  // The divisor is 1000 x 1000: 786432000 bytes give "786.4".
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1e6);
  return text;
}

uint64_t mediumBytes(const std::string& medium) {
  // 80 minutes of a CD-R, 2295104 sectors of a single-layer DVD.
  if (medium == "CD") return uint64_t{359849} * 2048;
  // Every name other than "CD" gets the DVD size. The 64-bit operand matters, as the product,
  // 4700372992, does not fit in 32 bits.
  return uint64_t{2295104} * 2048;
}

// A recognized failure gets a fixed sentence with advice; the rest keep the server's own text, so
// nothing the server said is lost.
std::string explainJobFailure(const std::string& text, const JobFacts& facts) {
  const std::string& tool = facts.notes.toolError;
  const ServerFailureText named = readServerFailure(text);
  switch (named.failure) {
    case ServerFailure::MediumNotEmpty:
      return "the disc in the writer already holds data: kiln burn --append adds this session to "
             "it; or put a blank disc in, or erase a rewritable one with --blank";
    case ServerFailure::MayNotFit: {
      std::string room;
      if (facts.notes.freeKB) {
        // The room is counted in units of 1024 bytes but shown in millions, like the session size
        // beside it: 700000 becomes "716.8 MB".
        room = " (it has room for " + megabytes(static_cast<uint64_t>(*facts.notes.freeKB) * 1024) +
               " MB)";
      }
      return "the session (" + megabytes(facts.sessionBytes) + " MB) does not fit on the disc in " +
             "the writer" + room + ": put a blank or larger disc in, or burn fewer files";
    }
    case ServerFailure::DiscClosed:
      return "the disc in the writer is closed, and no session can be added to it: put a blank "
             "disc in, or erase a rewritable one with kiln blank, and burn without --append";
    case ServerFailure::NotACD:
      return "an audio CD needs a CD-R or CD-RW, and the disc in the writer is not a CD (a DVD, "
             "perhaps): put a CD-R or CD-RW in";
    case ServerFailure::NotRewritable:
      return "the disc in the writer is a CD-R, and a CD-R cannot be blanked: only rewritable "
             "discs (CD-RW, DVD+RW) can; put a rewritable disc in";
    case ServerFailure::NotADVD:
      return "the disc in the writer is not a DVD (a CD, perhaps): put a DVD+RW or DVD+R in, or "
             "burn onto the CD without --dvd";
    case ServerFailure::NoDiscInReader:
      return "no disc in the reader: put the CD to copy into the server's reader and try again";
    case ServerFailure::DiscNotBlank: {
      const int copy = named.copy;
      // A number above one means that earlier copies already succeeded, and the user is told so to
      // keep them from being made again.
      const std::string which = copy > 1 ? "the disc put in for copy " + std::to_string(copy) +
                                               " (copies before it are done)"
                                         : std::string("the disc in the writer");
      const std::string again = facts.command == "copy" ? "copy again" : "burn again";
      return which +
             " is not blank: a copy needs a blank disc; put one in, or erase a "
             "rewritable one with kiln blank, and " +
             again;
    }
    case ServerFailure::ToolFailed:
      // For a copy, a tool line with one of these phrases is explained as an empty reader. The
      // tool's own words stay in parentheses, in case the cause is another.
      if (facts.command == "copy" && (contains(tool, "No medium") || contains(tool, "No disk") ||
                                      contains(tool, "not present") || contains(tool, "No such") ||
                                      contains(tool, "Cannot open") || contains(tool, "no disc"))) {
        return "no disc in the reader: put the CD to copy into the server's reader and try "
               "again (" +
               tool + ")";
      }
      if (!tool.empty()) return text + ": " + tool;
      return text;
    // The size limit is explained by explainUploadFailure, which knows the limit; here the text
    // passes through unchanged.
    case ServerFailure::SessionTooBig:
    case ServerFailure::Other:
      break;
  }
  return text;
}

// Copies are checked before speed, and only the first excess is reported. With "setCopies 3" and a
// greeting without maxCopies, the answer is "--copies 3: this server writes one copy at a time".
std::optional<std::string> overServerMaximum(const std::vector<std::string>& options,
                                             const std::vector<std::string>& greeting) {
  // The number after `prefix` in the first of `lines` that begins with it.
  const auto numberAfter = [](const std::vector<std::string>& lines,
                              const char* prefix) -> std::optional<long long> {
    for (const std::string& line : lines) {
      if (!startsWith(line, prefix)) continue;
      char* end = nullptr;
      const long long n = std::strtoll(line.c_str() + std::strlen(prefix), &end, 10);
      // A line with no digits after the prefix is passed over and the next one tried; text after
      // the number is ignored.
      if (end != line.c_str() + std::strlen(prefix)) return n;
    }
    return std::nullopt;
  };
  if (const std::optional<long long> copies = numberAfter(options, "setCopies ")) {
    // The greeting names maxCopies only when it is above one.
    const long long most = numberAfter(greeting, "HINT maxCopies ").value_or(1);
    if (*copies > most) {
      return "--copies " + std::to_string(*copies) + ": this server writes " +
             (most == 1 ? std::string("one copy at a time")
                        : "at most " + std::to_string(most) + " copies");
    }
  }
  if (const std::optional<long long> speed = numberAfter(options, "setSpeed ")) {
    const std::optional<long long> most = numberAfter(greeting, "HINT maxSpeed ");
    // Without a maxSpeed line there is nothing to compare with, so any speed passes.
    if (most && *speed > *most) {
      return "--speed " + std::to_string(*speed) + ": this server writes at speed " +
             std::to_string(*most) + " at most";
    }
  }
  return std::nullopt;
}

std::string explainUploadFailure(const std::string& name, const std::string& text,
                                 const ServerFacts& facts) {
  if (readServerFailure(text).failure == ServerFailure::SessionTooBig) {
    // The limit counts megabytes of 1048576 bytes and is converted to the unit of the other sizes:
    // 700 is shown as "734.0 MB".
    const std::string limit =
        facts.sessionLimitMB
            ? " (at most " + megabytes(static_cast<uint64_t>(*facts.sessionLimitMB) * 1048576) +
                  " MB)"
            : "";
    return "the session is larger than the server takes for one session" + limit + ": " + name +
           " no longer fitted; burn the files in parts";
  }
  return name + ": " + text;
}

// Meant for use after a connection has failed. It blocks while the name is looked up and then for
// up to 5 seconds per address, and it sends no data.
std::string connectFailure(const std::string& host, int port) {
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  const int lookup = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses);
  if (lookup != 0) {
    return "cannot find the server " + host + " (" + ::gai_strerror(lookup) +
           "): check --server or KILN_SERVER";
  }
  int error = 0;
  for (addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and the poll below sets the limit, not the
    // system's much longer one.
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    // errno is saved here because later calls, close among them, may change it.
    error = rc == 0 ? 0 : errno;
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, 5000) <= 0) {
        error = ETIMEDOUT;
      } else {
        // Being writable only shows that the attempt has ended; SO_ERROR tells how, with 0 for a
        // connection that was made.
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      }
    }
    ::close(fd);
    // One address that answers settles it. When none does, the error of the last one tried is
    // reported.
    if (error == 0) break;
  }
  ::freeaddrinfo(addresses);
  if (error == ECONNREFUSED) return "connection to " + where + " refused: is the server running?";
  if (error == 0) return "cannot connect to " + where + " (it answers now: try again)";
  return "cannot connect to " + where + ": " + std::strerror(error);
}

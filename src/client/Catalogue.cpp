/*
 * Turns the server's catalogue lines into structs, and those structs into the text shown to a
 * person. Both parsers split a line into words, check its keyword, word count and numbers, and
 * return nothing if a check fails, so a caller can offer them any line. The text functions work on
 * the parsed fields and pass names through visible() only when printing, so the structs keep the
 * decoded names. Creation times have one shared form: createdField builds it from a disc's
 * descriptor and createdText makes it readable.
 */
#include "client/Catalogue.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "client/Messages.h"
#include "client/StatusText.h"
#include "client/Visible.h"

namespace {

// Runs of blanks count as one separator, so a field can never come out empty; the parsers rely on
// fixed word positions.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Only digits pass, so a sign or an empty word is refused and the value is never negative. A
// number too large for int64_t comes back as the largest one, since strtoll stops there.
bool number(const std::string& text, int64_t& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return *end == '\0';
}

bool hexDigest(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

std::optional<DiscEntry> parseDiscLine(const std::string& line) {
  const std::vector<std::string> w = words(line);
  // Words after the sixteenth are ignored.
  if (w.size() < 16 || w[0] != "HINT" || w[1] != "disc") return std::nullopt;
  DiscEntry d;
  int64_t session = 0, files = 0, bytes = 0;
  if (!number(w[2], d.id) || !number(w[6], session) || !number(w[9], files) ||
      !number(w[10], bytes)) {
    return std::nullopt;
  }
  d.date = w[3];
  d.kind = w[4];
  d.medium = decodeName(w[5]);
  d.session = static_cast<int>(session);
  d.volume = decodeName(w[7]);
  // This field is not run through decodeName, so the empty mark "%" is handled here.
  d.created = w[8] == "%" ? "" : w[8];
  d.files = files;
  d.bytes = static_cast<uint64_t>(bytes);
  d.result = w[11];
  d.verified = w[12];
  d.server = decodeName(w[13]);
  d.writer = decodeName(w[14]);
  d.user = decodeName(w[15]);
  return d;
}

std::optional<ManifestItem> parseManifestLine(const std::string& line) {
  const std::vector<std::string> w = words(line);
  if (w.size() < 2 || w[0] != "HINT") return std::nullopt;
  ManifestItem item;
  int64_t size = 0, other = 0;
  // The number and digest checks belong to the condition, so a malformed line ends in the last
  // branch. `other` holds the modification time for a file but the track number for a track.
  if (w[1] == "file" && w.size() >= 6 && number(w[3], size) && number(w[4], other) &&
      hexDigest(w[5])) {
    item.kind = ManifestItem::Kind::File;
    item.path = decodeName(w[2]);
    item.mtime = other;
    item.sha256 = w[5];
  } else if (w[1] == "track" && w.size() >= 5 && number(w[2], other) && number(w[3], size) &&
             hexDigest(w[4])) {
    item.kind = ManifestItem::Kind::Track;
    item.track = static_cast<int>(other);
    item.sha256 = w[4];
  } else if (w[1] == "image" && w.size() >= 4 && number(w[2], size) && hexDigest(w[3])) {
    item.kind = ManifestItem::Kind::Image;
    item.sha256 = w[3];
  } else {
    return std::nullopt;
  }
  item.size = static_cast<uint64_t>(size);
  return item;
}

std::string discDay(const DiscEntry& disc) { return disc.date.substr(0, 10); }

std::string createdText(const std::string& created) {
  // For "2027010414053000+4" the first non-digit is at index 16, so it passes and gives
  // "2027-01-04 14:05". With digits alone the search gives npos, and twelve are enough.
  if (created.size() < 12 || created.find_first_not_of("0123456789") < 16) return created;
  return created.substr(0, 4) + "-" + created.substr(4, 2) + "-" + created.substr(6, 2) + " " +
         created.substr(8, 2) + ":" + created.substr(10, 2);
}

std::string createdField(const char* descriptorTime) {
  if (descriptorTime == nullptr) return "";
  for (int i = 0; i < 16; ++i) {
    if (descriptorTime[i] < '0' || descriptorTime[i] > '9') return "";
  }
  // A descriptor without a time holds sixteen zeros.
  if (std::string(descriptorTime, 16) == "0000000000000000") return "";
  // The cast keeps the sign where plain char is unsigned: byte 0xF8 gives -8, written "-8", and
  // zero gives "+0".
  const int zone = static_cast<signed char>(descriptorTime[16]);
  return std::string(descriptorTime, 16) + (zone < 0 ? "-" : "+") + std::to_string(std::abs(zone));
}

std::string discsTable(const std::vector<DiscEntry>& discs, bool withServer) {
  TextTable table;
  table.header = {"date", "volume", "medium", "files", "size", "verified"};
  if (withServer) table.header.push_back("server");
  for (const DiscEntry& d : discs) {
    // The date in UTC, as the server keeps it: "2027-01-04 14:05".
    std::string date =
        d.date.size() >= 16 ? d.date.substr(0, 10) + " " + d.date.substr(11, 5) : d.date;
    // A failed write hides the verification state.
    std::string verified = d.result == "failed" ? "write failed" : d.verified;
    std::vector<std::string> row = {visible(date),
                                    d.volume.empty() ? "-" : "'" + visible(d.volume) + "'",
                                    visible(d.medium),
                                    d.kind == "audio" ? "audio" : std::to_string(d.files),
                                    megabytes(d.bytes) + " MB",
                                    visible(verified)};
    // The server cell comes last, matching its header.
    if (withServer) row.push_back(visible(d.server));
    table.rows.push_back(std::move(row));
  }
  return tableText(table);
}

std::string foundLine(const DiscEntry& disc, const std::string& path, const std::string& server) {
  std::string line = server.empty() ? "" : visible(server) + ": ";
  line += "disc " + visible(discDay(disc)) + " '" + visible(disc.volume) + "' (" +
          visible(disc.medium) + ", session " + std::to_string(disc.session) +
          "): " + visible(path);
  return line;
}

std::string serverOf(const DiscEntry& disc, const std::string& address) {
  return disc.server.empty() ? address : disc.server;
}

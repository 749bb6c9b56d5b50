/*
 * Reads the list of virtual drives from a text file, or takes a built-in pair of drives, and
 * resolves the names a user may give for a drive to an index in that list. `load` cuts each line
 * into fields with a position that `word` and `quoted` move along, then checks and sorts the
 * result. The index from `find` or `firstWriter` is a place in the sorted table, so it is
 * meaningful just for the table that gave it.
 */
#include "DriveTable.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "Failure.h"
#include "Medium.h"

namespace vdrive {

bool DriveInfo::takes(const std::string& kind) const {
  return std::find(media.begin(), media.end(), kind) != media.end();
}

namespace {

bool parseAddress(const std::string& text, int& bus, int& target, int& lun) {
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%d,%d,%d%n", &bus, &target, &lun, &consumed) != 3) return false;
  // %n gives the number of characters read, so trailing text is refused: "0,1,0x" has 6
  // characters, of which 5 are consumed.
  return consumed == static_cast<int>(text.size()) && bus >= 0 && target >= 0 && lun >= 0;
}

// Reads one quoted field starting at `pos` (after blanks); false when there is none.
bool quoted(const std::string& line, size_t& pos, std::string& field) {
  pos = line.find_first_not_of(" \t", pos);
  if (pos == std::string::npos || line[pos] != '\'') return false;
  size_t end = line.find('\'', pos + 1);
  if (end == std::string::npos) return false;
  field = line.substr(pos + 1, end - pos - 1);
  pos = end + 1;
  return true;
}

// At the end of the line `pos` becomes npos and the result is empty. A further call with npos
// gives an empty word again, so `load` can ask for missing words without checking in between.
std::string word(const std::string& line, size_t& pos) {
  pos = line.find_first_not_of(" \t", pos);
  if (pos == std::string::npos) return {};
  size_t end = line.find_first_of(" \t", pos);
  if (end == std::string::npos) end = line.size();
  std::string w = line.substr(pos, end - pos);
  pos = end;
  return w;
}

}  // namespace

DriveTable DriveTable::standard() {
  DriveTable table;
  table.drives_.push_back({"0,0,0", 0, 0, 0, true, "KILN", "DVD+RW VD-100", "1.00",
                           {"CD-R", "CD-RW", "DVD+R", "DVD+RW"}});
  table.drives_.push_back({"0,1,0", 0, 1, 0, false, "KILN", "DVD-ROM VD-200", "1.00",
                           {"CD-R", "CD-RW", "DVD+R", "DVD+RW"}});
  return table;
}

DriveTable DriveTable::load(const StateDir& dir) {
  std::string path = dir.file("drives");
  std::string text;
  if (!readText(path, text)) return standard();
  DriveTable table;
  size_t start = 0;
  int lineNo = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line(trim(std::string_view(text).substr(start, end - start)));
    start = end + 1;
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    // Builds the Failure and leaves the throw to the caller. It captures `lineNo` by reference and
    // so names the line being read.
    auto bad = [&](const char* why) {
      return Failure(format("malformed drives file %s, line %d: %s", path.c_str(), lineNo, why));
    };
    DriveInfo info;
    size_t pos = 0;
    info.address = word(line, pos);
    if (!parseAddress(info.address, info.bus, info.target, info.lun)) {
      throw bad("the first word must be an address such as 0,0,0");
    }
    std::string role = word(line, pos);
    if (role != "writer" && role != "reader") throw bad("the role must be writer or reader");
    info.writer = role == "writer";
    if (!quoted(line, pos, info.vendor) || !quoted(line, pos, info.product) ||
        !quoted(line, pos, info.revision)) {
      throw bad("vendor, product and revision must follow in single quotes");
    }
    std::string media = word(line, pos);
    size_t from = 0;
    // With "CD-R,DVD+R" the first comma is at 4, so `from` becomes 5; the second kind ends at the
    // size, 10, and `from` becomes 11, which ends the loop. Since `from` may equal the size, a
    // trailing comma gives an empty last kind that goes through findKind like the others.
    while (from <= media.size() && !media.empty()) {
      size_t comma = media.find(',', from);
      if (comma == std::string::npos) comma = media.size();
      std::string kind = media.substr(from, comma - from);
      if (!findKind(kind)) throw bad("unknown medium kind (CD-R, CD-RW, DVD+R, DVD+RW)");
      info.media.push_back(kind);
      from = comma + 1;
    }
    if (info.media.empty()) throw bad("the media it takes are missing");
    if (!word(line, pos).empty()) throw bad("unexpected text after the media");
    for (const DriveInfo& other : table.drives_) {
      if (other.address == info.address) throw bad("the address is listed twice");
    }
    table.drives_.push_back(info);
  }
  if (table.drives_.empty()) {
    throw Failure(format("malformed drives file %s: it lists no drive", path.c_str()));
  }
  // Numeric order makes the index the position on the bus, which is what /dev/scdN and a bare N
  // count by. Sorted as text, target 10 would come before target 2.
  std::sort(table.drives_.begin(), table.drives_.end(), [](const DriveInfo& a, const DriveInfo& b) {
    return std::tie(a.bus, a.target, a.lun) < std::tie(b.bus, b.target, b.lun);
  });
  return table;
}

// Judges the form alone and does not look at the table. A bare drive number is refused here
// although `find` accepts it.
bool DriveTable::looksLikeDevice(const std::string& name) {
  int b, t, l;
  std::string n = startsWith(name, "dev=") ? name.substr(4) : name;
  if (parseAddress(n, b, t, l)) return true;
  for (const char* prefix : {"/dev/scd", "/dev/sr"}) {
    std::string p = prefix;
    if (startsWith(n, p) && n.size() > p.size() &&
        n.find_first_not_of("0123456789", p.size()) == std::string::npos) {
      return true;
    }
  }
  return false;
}

int DriveTable::find(const std::string& name) const {
  std::string n = startsWith(name, "dev=") ? name.substr(4) : name;
  int b, t, l;
  if (parseAddress(n, b, t, l)) {
    for (int i = 0; i < size(); ++i) {
      if (drives_[i].bus == b && drives_[i].target == t && drives_[i].lun == l) return i;
    }
    // A well-formed address that is not in the table ends the search; it is not tried as a number.
    return -1;
  }
  std::string digits = n;
  for (const char* prefix : {"/dev/scd", "/dev/sr"}) {
    if (startsWith(n, prefix)) digits = n.substr(std::string(prefix).size());
  }
  // At most three digits keep std::stoi within its range. "/dev/sr1" has become "1" by now, which
  // means the second drive if the table has one.
  if (digits.empty() || digits.size() > 3 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  int index = std::stoi(digits);
  return index < size() ? index : -1;
}

int DriveTable::firstWriter() const {
  for (int i = 0; i < size(); ++i) {
    if (drives_[i].writer) return i;
  }
  return -1;
}

}  // namespace vdrive

/*
 * Decodes the system use area at the end of a directory record into a RockRidge value. The static
 * parse function finds where that area starts and hands it to a Parser, which walks its
 * length-prefixed entries and fills the result as it goes. A continuation entry makes the walk
 * recurse into bytes read from the disc, with the same result and symlink state. Malformed input
 * raises no error: the walk stops and what was gathered so far is returned.
 */
#include "RockRidge.h"

#include <vector>

namespace {

constexpr int kNameOffset = 33;
constexpr int kMaxContinuations = 16;

enum : unsigned char {
  kNmContinue = 0x01,
  kNmCurrent = 0x02,
  kNmParent = 0x04,
  kSlContinue = 0x01,
  kSlCurrent = 0x02,
  kSlParent = 0x04,
  kSlRoot = 0x08,
};

uint32_t both32(const unsigned char* p) {
  // Both-endian field: the little-endian half comes first.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool sig(const unsigned char* e, char a, char b) { return e[0] == a && e[1] == b; }

struct Parser {
  Disc& disc;
  RockRidge& rr;
  bool slPending = false;  // the last SL component goes on in the next one
  int continuations = 0;   // areas read so far: a record's entries do not fan out without end

  // Components start at byte 5, each a flag byte, a length byte and its text. "usr" then "lib"
  // gives "usr/lib"; "us" flagged as continuing, then "r", gives "usr"; a root component then
  // "etc" gives "/etc", with no second slash.
  void symlinkEntry(const unsigned char* e, unsigned len) {
    rr.symlink = true;
    unsigned at = 5;
    while (at + 2 <= len) {
      unsigned flags = e[at];
      unsigned n = e[at + 1];
      if (at + 2 + n > len) break;
      std::string part(reinterpret_cast<const char*>(e + at + 2), n);
      if (flags & kSlCurrent) part = ".";
      if (flags & kSlParent) part = "..";
      if (flags & kSlRoot) {
        rr.target = "/";
      } else {
        if (!slPending && !rr.target.empty() && rr.target.back() != '/') rr.target += '/';
        rr.target += part;
      }
      slPending = (flags & kSlContinue) != 0;
      at += 2 + n;
    }
  }

  void area(const unsigned char* p, unsigned size, int depth) {
    unsigned at = 0;
    while (at + 4 <= size) {
      const unsigned char* e = p + at;
      unsigned len = e[2];
      // A length below 4 cannot cover the entry's own header, and a zero would keep the loop on
      // the same spot forever.
      if (len < 4 || at + len > size) return;
      if (sig(e, 'S', 'T')) return;
      if (sig(e, 'S', 'P') && len >= 7 && e[4] == 0xBE && e[5] == 0xEF) {
        rr.suspStart = true;
        rr.skip = e[6];
      } else if (sig(e, 'C', 'E') && len >= 28 && depth < kMaxContinuations &&
                 continuations < kMaxContinuations) {
        ++continuations;
        int64_t block = both32(e + 4);
        int64_t offset = both32(e + 12);
        int64_t bytes = both32(e + 20);
        if (bytes > 0 && bytes <= Disc::kBlock) {
          std::vector<unsigned char> more(static_cast<size_t>(bytes));
          if (disc.read(more.data(), block * Disc::kBlock + offset, bytes) == bytes) {
            area(more.data(), static_cast<unsigned>(bytes), depth + 1);
          }
        }
      } else if (sig(e, 'N', 'M') && len >= 5) {
        rr.present = true;
        unsigned flags = e[4];
        if (flags & kNmCurrent) {
          rr.name = ".";
        } else if (flags & kNmParent) {
          rr.name = "..";
        } else {
          // Appending lets a long name be spread over several NM entries.
          rr.name.append(reinterpret_cast<const char*>(e + 5), len - 5);
        }
        rr.hasName = true;
      } else if (sig(e, 'S', 'L') && len >= 5) {
        rr.present = true;
        symlinkEntry(e, len);
      } else if (sig(e, 'R', 'E')) {
        rr.present = true;
        rr.relocated = true;
      } else if (sig(e, 'C', 'L') && len >= 12) {
        rr.present = true;
        // The unsigned value is widened to 64 bits, so no block number can turn into the -1 that
        // means none.
        rr.childBlock = both32(e + 4);
      } else if (sig(e, 'P', 'X') || sig(e, 'R', 'R') || sig(e, 'T', 'F') || sig(e, 'P', 'N')) {
        rr.present = true;
      }
      at += len;
    }
  }
};

}  // namespace

RockRidge RockRidge::parse(Disc& disc, const unsigned char* record, unsigned length, int skip) {
  RockRidge rr;
  if (length < kNameOffset) return rr;  // no identifier length to read
  unsigned idLength = record[32];
  // The identifier is followed by a padding byte when its length is even.
  unsigned start =
      kNameOffset + idLength + ((idLength % 2 == 0) ? 1 : 0) + static_cast<unsigned>(skip);
  if (start >= length) return rr;
  Parser parser{disc, rr};
  parser.area(record + start, length - start, 0);
  return rr;
}

// The Rock Ridge entries of an ISO 9660 directory record: the POSIX name, symbolic links and
// the relocation of deep directories, as mkisofs writes them.
#pragma once

#include <cstdint>
#include <string>

#include "Disc.h"

/// What the system use area of one directory record says. libiso9660 reads these entries
/// only inside its own tree walk, which knows nothing of later sessions, so they are read here
/// from the record itself (continuation areas included).
struct RockRidge {
  /// Any Rock Ridge entry was found (PX, NM, SL, RR, ...).
  bool present = false;
  /// The SUSP "SP" entry of a root "." record, and the bytes it says to skip in every record.
  bool suspStart = false;
  int skip = 0;
  /// The alternate name (NM), when there is one.
  bool hasName = false;
  std::string name;
  /// A symbolic link (SL) and its target.
  bool symlink = false;
  std::string target;
  /// The record is a relocated directory's stand-in (RE) and is not listed.
  bool relocated = false;
  /// The record stands for a directory moved elsewhere (CL): its block, or -1.
  int64_t childBlock = -1;

  /// Parses the system use area of `record` (`length` bytes), skipping `skip` bytes of it.
  /// Continuation areas are read from `disc`.
  static RockRidge parse(Disc& disc, const unsigned char* record, unsigned length, int skip);
};

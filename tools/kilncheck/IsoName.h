// The ISO 9660 identifier mkisofs gives a file when the disc carries no Rock Ridge or Joliet
// names, so that a plain ISO 9660 disc can be matched against the tree it was made from.
#pragma once

#include <string>

/// mkisofs's naming with full 31-character identifiers: letters in upper case, anything but
/// letters, digits and "_" as "_", the last dot of a file name kept as the separator of its
/// extension (a name without one gets none), ".tar.gz" shortened to ".TGZ" and ".ps.gz" to
/// ".PSZ", and a long name cut so that the extension keeps up to 15 characters.
class IsoName {
 public:
  /// The identifier (without ";1" and without a trailing dot) for `name`, a file or directory.
  static std::string of(const std::string& name, bool directory);
  /// True when `onDisc` is the identifier mkisofs made from `key` after a clash with another
  /// name: three digits in place of the end of the name part ("DUP000.TXT" for "DUP.TXT").
  static bool isClashFormOf(const std::string& onDisc, const std::string& key);
};

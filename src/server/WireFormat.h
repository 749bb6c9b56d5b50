// The native protocol's forms of the texts it carries: how arguments are escaped on the wire,
// how listings send names, and which paths a command may name.
#pragma once

#include "core/String.h"

/// The argument decoders of both protocol generations, the name encoding of listings and the
/// path check of the commands that name files. Pure functions.
struct WireFormat {
  /// The wire form of an argument decoded for `protocol`: up to 3 backslash escapes (a
  /// backslash and an underscore stand for a blank), from 4 on %XX and %uXXXX escapes,
  /// codes above 127 written as UTF-8 when `useUTF8` is set, else as one byte up to 255;
  /// bad escapes, code 0 and codes that cannot be written become "_". A %uXXXX high
  /// surrogate directly followed by a %uXXXX low surrogate is the one code they stand for.
  static String decodeArgument(const String& arg, int protocol, bool useUTF8);
  /// A name as "list" and "listProjects" send it: every well-formed UTF-8 sequence read as
  /// one code (other bytes, overlong forms and surrogates each a code of their own), codes
  /// 33 to 126 except "%" as they are, other codes as %XX or %uXXXX (upper-case hex), codes
  /// above U+FFFF as two %uXXXX of their surrogate pair. With `useUTF8` a name that is
  /// well-formed UTF-8 without NUL bytes decodes (protocol 4) to itself.
  static String encodeName(const String& name);
  /// Throws "file name contains /../" when any slash-separated component of `name` is
  /// exactly "..".
  static void checkPath(const String& name);
};

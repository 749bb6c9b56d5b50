// Parsing of integers, booleans and hex escapes from configuration, command and reply texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/String.h"

/// Leading spaces, an optional "-", then decimal digits to the end. Empty text, blanks only
/// or "-" alone give 0. Anything else throws "invalid integer <text>"; so does a value
/// outside the signed 32-bit range.
int32_t parseInt(const String& text);
/// "1"/"on"/"true" and "0"/"off"/"false", case-insensitive, surrounding blanks and tabs
/// ignored; anything else throws "invalid boolean".
bool parseBoolean(const String& text);
/// The value of the `digits` hex digits (either case) at `s[at]`, or -1 when they are not
/// all there.
long hexDigitsAt(const std::string& s, size_t at, size_t digits);

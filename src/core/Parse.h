// Parsing of integers and booleans from configuration and command texts.
#pragma once

#include <cstdint>

#include "core/String.h"

/// Leading spaces, an optional "-", then decimal digits to the end. Empty text, blanks only
/// or "-" alone give 0. Anything else throws "invalid integer <text>"; so does a value
/// outside the signed 32-bit range.
int32_t parseInt(const String& text);
/// "1"/"on"/"true" and "0"/"off"/"false", case-insensitive, surrounding blanks and tabs
/// ignored; anything else throws "invalid boolean".
bool parseBoolean(const String& text);

// Numbers read from the writing tools' lines, kept within what a disc can mean, so that a
// garbled or hostile line cannot overflow the arithmetic made with them.
#pragma once

#include <algorithm>
#include <cmath>

/// A count of extents from a tool's line: at least 0, and anything past 2^30 - 1 (more than any
/// disc holds; twice it, in kilobytes, still fits 32 bits) read as 2^30 - 1.
inline long long toolCount(long long n) { return std::clamp(n, 0LL, (1LL << 30) - 1); }

/// A percentage from a tool's line, within 0 to 100 (a value that is no number counts as 0).
inline float toolPercent(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 100.0f); }

// Announced upload data for calls that take an AnnouncedBytes&: a temporary that lives to the
// end of the full expression and reads past what the call left, as the dispatcher's does.
#pragma once

#include <cstdint>

#include "core/AnnouncedBytes.h"

struct Announced {
  Announced(InputStream& in, int64_t count) : bytes(in, count) {}
  operator AnnouncedBytes&() { return bytes; }
  AnnouncedBytes bytes;
};

// What a drive is doing: the state of its status record, set by the writing jobs and shown by
// the status page.
#pragma once

#include <cstdint>

/// A writer goes from free through reserved to the steps of its job (blanking, creating the
/// image, writing, fixating, verifying) and back to free; a reader is free, reserved or
/// reading. A record shared between threads holds it in an atomic.
enum class DriveState : int32_t {
  Free = 0,
  Reserved = 1,
  Blanking = 2,
  CreatingImage = 3,
  Writing = 4,
  Fixating = 5,
  Verifying = 6,
  Reading = 7,
};

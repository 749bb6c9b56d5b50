// SIGTERM, SIGINT and SIGHUP during a write: noted, so that the writer can leave the disc in
// a state that says what happened.
#pragma once

namespace vdrive {

/// Thrown by the copy and the pacing when a stop signal arrived.
struct Stopped {};

/// From now on the stop signals set a flag (and interrupt blocking reads) instead of ending
/// the program.
void catchStopSignals();
/// True once a stop signal arrived.
bool stopRequested();
/// Throws Stopped when a stop signal arrived.
void checkStop();

}  // namespace vdrive

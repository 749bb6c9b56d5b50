#include "StopSignal.h"

#include <signal.h>

#include <initializer_list>

namespace vdrive {

namespace {
volatile sig_atomic_t stopped = 0;
void onStop(int) { stopped = 1; }
}  // namespace

void catchStopSignals() {
  struct sigaction action {};
  action.sa_handler = onStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking read returns at once
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

bool stopRequested() { return stopped != 0; }

void checkStop() {
  if (stopped) throw Stopped{};
}

}  // namespace vdrive

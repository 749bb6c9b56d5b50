/*
 * Takes the time from the system and really blocks the calling thread.
 */
#include "core/Clock.h"

#include <chrono>
#include <thread>

time_t SystemClock::now() const { return std::time(nullptr); }

void SystemClock::sleepFor(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

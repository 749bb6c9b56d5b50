/*
 * Sets malloc's arena limit from the processors in the affinity mask, and trims freed memory on
 * request.
 */
#include "daemon/Memory.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>

void boundAllocatorArenas() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  const int cpus = ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
  ::mallopt(M_ARENA_MAX, 2 * std::max(cpus, 1));
}

void returnFreeMemory() { ::malloc_trim(0); }

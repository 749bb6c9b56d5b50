// What the upload benchmarks share: the figures of repeated rounds, and a table on all cores
// and then on two.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

/// MB/s of `mb` megabytes moved in each of `seconds`: median, slowest, fastest.
struct Rates {
  double median, slowest, fastest;
};
inline Rates rates(double mb, const std::vector<double>& seconds) {
  return {mb / median(seconds), mb / *std::max_element(seconds.begin(), seconds.end()),
          mb / *std::min_element(seconds.begin(), seconds.end())};
}

/// Runs `table` with "all cores", then pins this process to CPUs 0 and 1 (threads and daemons
/// started from then on inherit them) and runs it with "2 cores (CPUs 0,1)".
inline void onAllCoresThenTwo(const std::function<void(const char* where)>& table) {
  table("all cores");
  cpu_set_t two;
  CPU_ZERO(&two);
  CPU_SET(0, &two);
  CPU_SET(1, &two);
  if (::sched_setaffinity(0, sizeof two, &two) == 0) {
    table("2 cores (CPUs 0,1)");
  } else {
    std::perror("sched_setaffinity");
  }
}

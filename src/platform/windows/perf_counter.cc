#include "platform/windows/perf_counter.h"

#include <windows.h>

namespace pathgauge {
namespace {

// Fixed at boot, so read once.
int64_t frequency() {
  static const int64_t f = [] {
    LARGE_INTEGER q;
    QueryPerformanceFrequency(&q);
    return static_cast<int64_t>(q.QuadPart);
  }();
  return f;
}

}  // namespace

int64_t ReadPerfCounter() {
  LARGE_INTEGER q;
  QueryPerformanceCounter(&q);
  return static_cast<int64_t>(q.QuadPart);
}

SteadyTime PerfCounterToSteady(int64_t ticks) {
  const int64_t f = frequency();
  // Whole seconds first, so ticks * 1e9 never overflows; the remainder rounded to nearest, as
  // winpthreads' clock_gettime does.
  const int64_t ns = ticks / f * 1000000000 + ((ticks % f) * 1000000000 + f / 2) / f;
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace pathgauge

// Internal to the Windows platform code: readings of the performance counter, the clock under
// std::chrono::steady_clock here (winpthreads' CLOCK_MONOTONIC reads it too).
#pragma once

#include <cstdint>

#include "util/clock.h"

namespace pathgauge {

// The counter now, in its own ticks.
int64_t ReadPerfCounter();

// A reading brought onto the steady clock, rounded as steady_clock rounds it, so that it orders
// correctly against steady_clock::now() taken before and after it.
SteadyTime PerfCounterToSteady(int64_t ticks);

}  // namespace pathgauge

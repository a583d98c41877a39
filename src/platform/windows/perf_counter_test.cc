#include "platform/windows/perf_counter.h"

#include <gtest/gtest.h>

namespace pathgauge {
namespace {

// The socket's send and completion stamps must order with the tracer's own steady readings, or
// the tracer distrusts them; a counter on another base or scale would fall outside.
TEST(PerfCounter, OrdersWithSteadyClockReadings) {
  for (int i = 0; i < 1000; ++i) {
    const SteadyTime before = std::chrono::steady_clock::now();
    const SteadyTime t = PerfCounterToSteady(ReadPerfCounter());
    const SteadyTime after = std::chrono::steady_clock::now();
    ASSERT_LE(before, t);
    ASSERT_LE(t, after);
  }
}

}  // namespace
}  // namespace pathgauge

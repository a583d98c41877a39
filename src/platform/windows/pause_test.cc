#include "platform/pause.h"

#include <gtest/gtest.h>

#include <chrono>

namespace pathgauge {
namespace {

// However the system's timer rounds, a pause is never shorter than asked: the probes' 3 ms
// spacing is a floor.
TEST(Pause, NeverShorterThanAsked) {
  for (Duration d :
       {Duration(std::chrono::microseconds(500)), Duration(std::chrono::milliseconds(3)),
        Duration(std::chrono::milliseconds(20))}) {
    SCOPED_TRACE(d.count());
    for (int i = 0; i < 5; ++i) {
      const SteadyTime start = std::chrono::steady_clock::now();
      Pause(d);
      EXPECT_GE(std::chrono::steady_clock::now() - start, d);
    }
  }
  Pause(Duration::zero());
  Pause(Duration(-1));
}

}  // namespace
}  // namespace pathgauge

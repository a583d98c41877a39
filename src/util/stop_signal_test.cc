#include "util/stop_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pathgauge {
namespace {

// The longest interval the command line allows, added to the clock, lies beyond the clock's
// range. Such a wait must last until the signal, not wrap into the past and return at once.
TEST(StopSignal, WaitBeyondTheClocksRangeLastsUntilGiven) {
  StopSignal stop;
  std::atomic<bool> returned{false};
  std::atomic<bool> result{false};
  std::thread waiter([&] {
    result = stop.WaitFor(Duration::max());
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned) << "the wait ended before the signal";
  EXPECT_TRUE(stop.Give());
  waiter.join();
  EXPECT_TRUE(result);
  EXPECT_FALSE(stop.Give()) << "given twice";
}

TEST(StopSignal, ShortWaitEndsUngiven) {
  StopSignal stop;
  EXPECT_FALSE(stop.WaitFor(std::chrono::milliseconds(1)));
  EXPECT_FALSE(stop.WaitFor(-std::chrono::milliseconds(1)));
  EXPECT_FALSE(stop.Given());
}

}  // namespace
}  // namespace pathgauge

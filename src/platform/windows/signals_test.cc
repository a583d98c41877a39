#include "platform/signals.h"

#include <gtest/gtest.h>

#include <chrono>

namespace pathgauge {
namespace {

using std::chrono::milliseconds;

// The console's events themselves cannot be made here: wine's GenerateConsoleCtrlEvent fails, so
// Ctrl+C is checked on the whole program (wine turns SIGINT into it).
TEST(SignalWatcher, DeadlinePassesWithNothingPending) {
  SignalWatcher watcher;
  const SteadyTime start = std::chrono::steady_clock::now();
  EXPECT_EQ(watcher.WaitUntil(start + milliseconds(30)), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30));
  EXPECT_EQ(watcher.WaitUntil(start), 0) << "a deadline in the past takes only what is pending";
}

}  // namespace
}  // namespace pathgauge

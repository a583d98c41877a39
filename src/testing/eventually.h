// Waiting in a test for another thread's work: polls a condition until it holds or a deadline
// passes. For tests only.
#pragma once

#include <chrono>
#include <thread>

#include "util/clock.h"

namespace pathgauge {

// True once `holds()` is; false when it still is not after `limit`. Polls every few milliseconds.
template <typename Condition>
bool Eventually(Condition holds, Duration limit = std::chrono::seconds(10)) {
  const SteadyTime deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) return holds();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace pathgauge

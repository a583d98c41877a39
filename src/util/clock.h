#pragma once

#include <chrono>

namespace pathgauge {

// Durations are signed 64-bit nanoseconds; instants are monotonic readings, so every age is a
// difference of two readings of the same clock.
using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime Now() const = 0;
};

class SystemClockImpl final : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
};

// Never destroyed, so a thread still running at exit can read it.
inline const Clock& SystemClock() {
  static const Clock* clock = new SystemClockImpl;
  return *clock;
}

}  // namespace pathgauge

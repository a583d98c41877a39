// A clock that moves only when a test moves it.
#pragma once

#include <atomic>

#include "util/clock.h"

namespace pathgauge {

class FakeClock final : public Clock {
 public:
  // Starts far from the epoch, so that instants before the start are still valid.
  explicit FakeClock(SteadyTime start = SteadyTime{} + std::chrono::hours(1000))
      : ns_(start.time_since_epoch().count()) {}

  SteadyTime Now() const override { return SteadyTime{Duration{ns_.load()}}; }
  void Set(SteadyTime t) { ns_.store(t.time_since_epoch().count()); }
  void Advance(Duration d) { ns_.fetch_add(d.count()); }

 private:
  std::atomic<Duration::rep> ns_;  // read by every tracer thread, moved by the test
};

}  // namespace pathgauge

// The sweeper: at ticks kSweepPeriod apart, every probe older than the timeout becomes a timeout
// on its hop. It keeps its own time on its own thread, and sleeps through the ticks that could
// expire nothing: it wakes at the first tick that can expire the oldest pending probe, or with
// none pending, a probe filed as it looks.
#pragma once

#include <condition_variable>
#include <memory>
#include <optional>
#include <span>

#include "hop/hop.h"
#include "tracer/probe_table.h"
#include "util/clock.h"
#include "util/thread_annotations.h"
#include "util/ticker.h"

namespace pathgauge {

inline constexpr Duration kSweepPeriod = std::chrono::milliseconds(250);

class Sweeper {
 public:
  // `hops[k]` is the hop of time-to-live k + 1.
  Sweeper(ProbeTable& table, std::span<const std::shared_ptr<Hop>> hops, Duration timeout,
          const Clock& clock);

  // Sweeps, on the caller's thread, until Stop.
  void Run() PG_EXCLUDES(mu_);
  // Ends Run's wait at once, and Run with it.
  void Stop() PG_EXCLUDES(mu_);

  // One step of Run: sweeps at the tick due by `now` that can expire a probe, if one is (the
  // ticks fall every kSweepPeriod from the first call; a step late past several gets the first,
  // and the rest are dropped), and gives the next tick that can expire a probe pending now or
  // filed from now on; the clock's end when none within its range can.
  SteadyTime SweepDue(SteadyTime now);

 private:
  // Drops the ticks before the first that lies strictly more than the timeout after the oldest
  // pending filing (or `now`, with none pending), and gives that tick; the clock's end when no
  // tick within its range can expire anything.
  SteadyTime skipToUsefulTick(SteadyTime now);

  ProbeTable& table_;
  const std::span<const std::shared_ptr<Hop>> hops_;
  const Duration timeout_;
  const Clock& clock_;
  std::optional<Ticker> ticks_;  // made by the first step; only the stepping thread touches it

  // A leaf: held only to wait or to stop; neither the table's lock nor a hop's is taken while
  // it is held.
  Mutex mu_;
  std::condition_variable_any cv_;
  bool stopped_ PG_GUARDED_BY(mu_) = false;
};

}  // namespace pathgauge

#include "tracer/sweeper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "testing/eventually.h"
#include "testing/tracer_rig.h"

namespace pathgauge {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The ticks fall every 250 ms from the first step; a step tells the next tick that can expire a
// probe, and each tick expires what a sweep at every tick would have.
TEST(Sweeper, WakesOnlyForTheTicksThatCanExpireAProbe) {
  PartsRig rig;
  Sweeper sweeper(rig.table, rig.hops, seconds(3), rig.clock);
  const SteadyTime t0 = rig.clock.Now();
  const auto at = [&](Duration d) -> Duration { return sweeper.SweepDue(t0 + d) - t0; };
  EXPECT_EQ(at(Duration::zero()), milliseconds(3250))
      << "nothing pending: the first tick that could expire a probe filed now";
  rig.clock.Advance(milliseconds(1000));
  rig.File(1);
  EXPECT_EQ(at(milliseconds(1000)), milliseconds(4250)) << "the first tick past the probe's";
  rig.clock.Advance(milliseconds(300));
  rig.File(2);
  EXPECT_EQ(at(milliseconds(4200)), milliseconds(4250)) << "the oldest probe decides";
  EXPECT_EQ(at(milliseconds(4250)), milliseconds(4500)) << "the first expired; the second's next";
  EXPECT_EQ(Cells(rig.Hop(1)), "T");
  EXPECT_EQ(Cells(rig.Hop(2)), "");
  // Held up past the tick that expires the second (4500 ms): swept at that tick's instant, not
  // later, so a probe filed at 4100 ms is not yet expired.
  rig.clock.Advance(milliseconds(2800));
  rig.File(3);
  EXPECT_EQ(at(milliseconds(7200)), milliseconds(7250)) << "swept at 4500; the third is next";
  EXPECT_EQ(Cells(rig.Hop(2)), "T");
  EXPECT_EQ(Cells(rig.Hop(3)), "");
  EXPECT_EQ(at(milliseconds(7250)), milliseconds(10500)) << "all swept: as for a probe filed now";
  EXPECT_EQ(Cells(rig.Hop(3)), "T");
}

TEST(Sweeper, ExpiresAtATickOnlyWhatIsStrictlyOlderThanTheTimeout) {
  struct Case {
    const char* name;
    Duration filedBeforeStart;
    const char* cells;  // after the tick at 500 ms
  };
  const Case cases[] = {
      {"an age equal to the timeout stays", Duration::zero(), ""},
      {"one nanosecond more is expired", nanoseconds(1), "T"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartsRig rig;
    const SteadyTime t0 = rig.clock.Now();
    rig.clock.Set(t0 - c.filedBeforeStart);
    rig.File(2);
    Sweeper sweeper(rig.table, rig.hops, milliseconds(500), rig.clock);
    (void)sweeper.SweepDue(t0);
    (void)sweeper.SweepDue(t0 + milliseconds(500));
    EXPECT_EQ(Cells(rig.Hop(2)), std::string(c.cells));
    (void)sweeper.SweepDue(t0 + milliseconds(750));
    EXPECT_EQ(Cells(rig.Hop(2)), "T") << "the next tick expires it in any case";
    EXPECT_EQ(rig.Hop(2).sent, 1);
  }
}

// On its own thread: a probe filed while it sleeps with nothing pending is expired at the first
// tick past its timeout, with no word from the table.
TEST(Sweeper, ExpiresAProbeFiledWhileItSleeps) {
  PartsRig rig;
  Sweeper sweeper(rig.table, rig.hops, milliseconds(100), SystemClock());
  std::jthread running([&] { sweeper.Run(); });
  std::this_thread::sleep_for(milliseconds(300));  // past a tick, with nothing pending
  rig.hops[0]->RecordSent();
  (void)rig.table.File(1, SystemClock().Now());
  EXPECT_TRUE(Eventually([&] { return Cells(rig.Hop(1)) == "T"; }));
  EXPECT_EQ(rig.table.OldestFiling(), std::nullopt);
  sweeper.Stop();
}

// Stop ends its wait at once, for a tick an hour away, with a probe pending or none.
TEST(Sweeper, StopEndsItsWaitAtOnce) {
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "a probe pending" : "none pending");
    PartsRig rig;
    if (pending) (void)rig.table.File(1, SystemClock().Now());
    Sweeper sweeper(rig.table, rig.hops, std::chrono::hours(1), SystemClock());
    std::jthread running([&] { sweeper.Run(); });
    std::this_thread::sleep_for(milliseconds(50));
    const auto before = std::chrono::steady_clock::now();
    sweeper.Stop();
    running.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, seconds(5));
  }
}

}  // namespace
}  // namespace pathgauge

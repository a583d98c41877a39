#include "tracer/gather_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace pathgauge {
namespace {

using std::chrono::seconds;

// Long enough that a receiver which waits its gathering out shows as a stuck call.
constexpr Duration kLong = seconds(30);

// What a receiver's gathering ends with, and whether it waited its time out, for the states the
// prober and the table of probes can be in.
TEST(GatherGate, GatheringWaitsOnlyWhileThereIsSomethingToGather) {
  struct Case {
    const char* name;
    bool awaited;      // a probe awaits its answer
    bool proberReads;  // the prober reads between its probes
    bool proberStops;  // ...and stops while the receiver gathers (its round is sent)
    bool readOn;       // what GatherBetweenReads gives
  };
  const Case cases[] = {
      {"nothing awaited, no round: no gathering", false, false, false, false},
      {"the round is sent: the receiver reads on at once", true, true, true, true},
      {"the round is sent, nothing awaited any more: reads on", false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatherGate gate;
    gate.SetProberReadsBetweenProbes(c.proberReads);
    std::future<bool> gathered = std::async(std::launch::async, [&gate, &c] {
      gate.StartRead(true);
      gate.EndRead();
      return gate.GatherBetweenReads(kLong, kLong, c.awaited);
    });
    if (c.proberStops) {
      // The stop must find the receiver gathering, or there is nothing to end.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      gate.SetProberReadsBetweenProbes(false);
    }
    ASSERT_EQ(gathered.wait_for(seconds(10)), std::future_status::ready) << "waited its time out";
    EXPECT_EQ(gathered.get(), c.readOn);
    gate.Close();
  }
}

// With an answer awaited and nobody reading in its place, the receiver gathers until its time is
// up; Close ends that wait too.
TEST(GatherGate, AwaitedAnswersAreGatheredUntilTheTimeOrTheClose) {
  GatherGate gate;
  std::atomic<bool> ended{false};
  std::future<bool> gathered = std::async(std::launch::async, [&] {
    gate.StartRead(true);
    gate.EndRead();
    const bool readOn = gate.GatherBetweenReads(kLong, kLong, true);
    ended = true;
    return readOn;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ended) << "a receiver with answers awaited gathers";
  gate.Close();
  ASSERT_EQ(gathered.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(gathered.get());
}

}  // namespace
}  // namespace pathgauge

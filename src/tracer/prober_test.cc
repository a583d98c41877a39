#include "tracer/prober.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/tracer_rig.h"
#include "tracer/sweeper.h"

namespace pathgauge {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The prober's rounds on the fake clock, each pause seen: "s<ttl>" for a probe sent, the span of
// each pause in ms. `atPause(k)` runs at the k-th pause (from 0), before the clock moves on; the
// rounds stop at pause `pauses`, which is not written.
std::string Rounds(PartsRig& rig, Duration interval, int pauses,
                   const std::function<void(int)>& atPause = {}) {
  std::string trace;
  size_t seen = 0;
  int k = 0;
  Prober prober(rig.sock, rig.table, rig.hops, kRigTarget, interval, rig.clock, [&](Duration d) {
    const std::vector<FakeProbeSocket::Sent> sends = rig.sock.Sends();
    // Appended piece by piece: GCC 12 warns, wrongly, of overlapping copies in a sum of strings.
    for (; seen < sends.size(); ++seen) {
      trace += 's';
      trace += std::to_string(sends[seen].ttl);
      trace += ' ';
    }
    if (k == pauses) return true;
    trace += std::to_string(std::chrono::duration_cast<milliseconds>(d).count());
    trace += ' ';
    if (atPause) atPause(k);
    ++k;
    rig.clock.Advance(d);
    return false;
  });
  prober.Run();
  if (!trace.empty()) trace.pop_back();
  return trace;
}

TEST(Prober, PausesAfterEveryProbeThenWaitsTheInterval) {
  struct Case {
    const char* name;
    int64_t maxHops;
    Duration interval;
    int pauses;
    int lowerAt;  // the pause at which the rows in use drop to 2; -1: never
    std::string want;
  };
  const Case cases[] = {
      {"3 ms after each probe, the last included, then the interval", 3, seconds(1), 8, -1,
       "s1 3 s2 3 s3 3 1000 s1 3 s2 3 s3 3 1000 s1"},
      // The round reads the rows in use once: a lowering in its middle shortens the next one.
      {"lowered mid-round", 4, seconds(1), 8, 1, "s1 3 s2 3 s3 3 s4 3 1000 s1 3 s2 3 1000 s1"},
      {"lowered in the interval", 3, seconds(1), 7, 3, "s1 3 s2 3 s3 3 1000 s1 3 s2 3 1000 s1"},
      {"no interval: the next round follows the last pause", 2, Duration::zero(), 4, -1,
       "s1 3 s2 3 s1 3 s2 3 s1"},
      {"a negative interval is none", 2, milliseconds(-5), 3, -1, "s1 3 s2 3 s1 3 s2"},
      {"nothing to send and no interval still pauses", 0, Duration::zero(), 3, -1, "3 3 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartsRig rig(c.maxHops);
    EXPECT_EQ(Rounds(rig, c.interval, c.pauses,
                     [&](int k) {
                       if (k == c.lowerAt) rig.table.LowerMaxActive(2);
                     }),
              c.want);
  }
}

// Each probe goes to the target with its time-to-live and the number the table gave it, its
// entry filed and its count on the hop before it leaves: an answer that comes at once finds both.
TEST(Prober, EntryAndCountExistBeforeTheSend) {
  PartsRig rig(3);
  std::vector<std::string> atSend;
  rig.sock.OnSend([&](const FakeProbeSocket::Sent& s) {
    std::string note = std::to_string(s.ttl);
    note += ": sent ";
    note += std::to_string(rig.Hop(s.ttl).sent);
    note += rig.table.OldestFiling() ? ", filed" : ", not filed";
    atSend.push_back(note);
  });
  (void)Rounds(rig, seconds(1), 3);
  EXPECT_EQ(atSend,
            (std::vector<std::string>{"1: sent 1, filed", "2: sent 1, filed", "3: sent 1, filed"}));
  const std::vector<FakeProbeSocket::Sent> sends = rig.sock.Sends();
  ASSERT_EQ(sends.size(), 3u);
  for (size_t k = 0; k < sends.size(); ++k) {
    EXPECT_EQ(sends[k].to, kRigTarget);
    EXPECT_EQ(sends[k].ttl, static_cast<int>(k + 1));
    EXPECT_EQ(rig.table.Match(sends[k].seq), static_cast<int64_t>(k + 1));
  }
}

TEST(Prober, AFailedSendIsTakenBack) {
  PartsRig rig(2);
  rig.sock.FailSendsEvery(2);  // the probe of TTL 2 fails in each round
  (void)Rounds(rig, seconds(1), 5);
  EXPECT_EQ(rig.Hop(1).sent, 2);
  EXPECT_EQ(rig.Hop(2).sent, 0);
  // Only the two probes that left are pending; an expiry finds no other.
  EXPECT_EQ(rig.table.Expire(rig.clock.Now() + std::chrono::hours(1), seconds(3)),
            (std::vector<int64_t>{1, 1}));
}

// The sweeper may expire a probe while its send is still under way (a timeout shorter than the
// send): that timeout is the probe's outcome, and the failing send then takes nothing back.
TEST(Prober, AFailedSendAfterItsTimeoutKeepsTheTimeout) {
  PartsRig rig(1);
  Sweeper sweeper(rig.table, rig.hops, milliseconds(100), rig.clock);
  (void)sweeper.SweepDue(rig.clock.Now());  // its ticks start here
  rig.sock.FailSendsEvery(1);
  rig.sock.OnSend([&](const FakeProbeSocket::Sent&) {
    rig.clock.Advance(milliseconds(260));
    (void)sweeper.SweepDue(rig.clock.Now());
  });
  (void)Rounds(rig, seconds(1), 1);
  const HopSnapshot hop = rig.Hop(1);
  EXPECT_EQ(hop.sent, 1);
  EXPECT_EQ(Cells(hop), "T");
  EXPECT_EQ(rig.table.OldestFiling(), std::nullopt);
}

// Stop ends the wait between rounds at once, however long the interval.
TEST(Prober, StopEndsTheIntervalsWait) {
  PartsRig rig(2);
  Prober prober(rig.sock, rig.table, rig.hops, kRigTarget, std::chrono::hours(1), rig.clock);
  std::jthread running([&] { prober.Run(); });
  ASSERT_TRUE(rig.sock.WaitForSends(2, seconds(10)));
  prober.Stop();
  running.join();
  EXPECT_EQ(rig.sock.Sends().size(), 2u);
}

}  // namespace
}  // namespace pathgauge

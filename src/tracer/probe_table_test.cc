#include "tracer/probe_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/fake_clock.h"

namespace pathgauge {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

const SteadyTime kT0 = FakeClock().Now();

TEST(ProbeTable, SequenceRunsFromOneAndWrapsToOneNeverZero) {
  ProbeTable table(5);
  EXPECT_EQ(table.File(1, kT0), 1);
  EXPECT_EQ(table.File(1, kT0), 2);
  for (int i = 3; i < 65535; ++i) (void)table.Match(table.File(1, kT0));
  EXPECT_EQ(table.File(2, kT0), 65535);
  EXPECT_EQ(table.File(3, kT0), 1) << "1 again, and its pending entry gives way";
  EXPECT_EQ(table.Match(1), 3);
  EXPECT_EQ(table.Match(2), 1);
  EXPECT_EQ(table.Match(65535), 2);
}

TEST(ProbeTable, AnAnswerMatchesItsProbeOnce) {
  ProbeTable table(5);
  const uint16_t a = table.File(4, kT0);
  const uint16_t b = table.File(2, kT0);
  EXPECT_EQ(table.Match(b), 2);
  EXPECT_EQ(table.Match(b), std::nullopt) << "a duplicate finds nothing";
  EXPECT_EQ(table.Match(b + 1), std::nullopt) << "a number never filed";
  EXPECT_EQ(table.Match(0), std::nullopt);
  EXPECT_EQ(table.Match(a), 4);
  EXPECT_EQ(table.OldestFiling(), std::nullopt);
}

TEST(ProbeTable, ATakenBackProbeIsNoLongerAnswered) {
  ProbeTable table(5);
  const uint16_t seq = table.File(1, kT0);
  EXPECT_TRUE(table.TakeBack(seq));
  EXPECT_FALSE(table.TakeBack(seq));
  EXPECT_EQ(table.Match(seq), std::nullopt);
}

TEST(ProbeTable, ExpiresOnlyWhatIsStrictlyOlderThanTheTimeout) {
  ProbeTable table(5);
  const Duration timeout = milliseconds(100);
  const uint16_t old1 = table.File(1, kT0);
  const uint16_t old4 = table.File(4, kT0 + milliseconds(10));
  const uint16_t exact = table.File(2, kT0 + milliseconds(20));
  const uint16_t young = table.File(3, kT0 + milliseconds(50));
  // At the tick, the third is exactly as old as the timeout: it stays.
  EXPECT_THAT(table.Expire(kT0 + milliseconds(120), timeout), UnorderedElementsAre(1, 4));
  EXPECT_EQ(table.Match(old1), std::nullopt) << "an answer after the expiry counts for nothing";
  EXPECT_FALSE(table.TakeBack(old4)) << "a send failing after the expiry takes nothing back";
  EXPECT_THAT(table.Expire(kT0 + milliseconds(120) + nanoseconds(1), timeout), ElementsAre(2));
  EXPECT_EQ(table.OldestFiling(), kT0 + milliseconds(50));
  EXPECT_EQ(table.Match(young), 3);
  EXPECT_EQ(table.Match(exact), std::nullopt);
}

TEST(ProbeTable, OldestFilingFollowsThePendingProbes) {
  ProbeTable table(5);
  EXPECT_EQ(table.OldestFiling(), std::nullopt);
  const uint16_t first = table.File(1, kT0 + milliseconds(5));
  (void)table.File(2, kT0 + milliseconds(9));
  (void)table.File(3, kT0 + milliseconds(7));
  EXPECT_EQ(table.OldestFiling(), kT0 + milliseconds(5));
  (void)table.Match(first);
  EXPECT_EQ(table.OldestFiling(), kT0 + milliseconds(7));
}

TEST(ProbeTable, RowsInUseAreOnlyEverLowered) {
  ProbeTable table(30);
  EXPECT_EQ(table.maxActive(), 30);
  table.LowerMaxActive(9);
  EXPECT_EQ(table.maxActive(), 9);
  table.LowerMaxActive(12);
  EXPECT_EQ(table.maxActive(), 9);
  table.LowerMaxActive(4);
  EXPECT_EQ(table.maxActive(), 4);
}

}  // namespace
}  // namespace pathgauge

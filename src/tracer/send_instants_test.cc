// The table of send instants on its own: which instant an answer to each probe is measured from,
// which instant a send tells, and the transmit stamps taken take by take.
#include "tracer/send_instants.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "testing/fake_icmp_socket.h"

namespace pathgauge {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const SteadyTime kFiled = SteadyTime{} + hours(1);

TEST(SendInstants, EachProbeOnlyItsOwnInstantElseTheFiling) {
  struct Case {
    const char* name;
    int64_t seq;
    Duration afterFiling;  // what the prober records
    Duration want;         // the instant read back, from the filing
  };
  const int64_t kMaxOffset = (int64_t{1} << 48) - 1;
  const Case cases[] = {
      {"recorded", 7, milliseconds(5), milliseconds(5)},
      {"at the filing itself", 7, Duration::zero(), Duration::zero()},
      {"the last sequence number", 0xFFFF, milliseconds(5), milliseconds(5)},
      {"the longest offset the slot holds", 7, nanoseconds(kMaxOffset), nanoseconds(kMaxOffset)},
      // What the slot cannot hold is no instant: the filing.
      {"an offset beyond the slot", 7, nanoseconds(kMaxOffset + 1), Duration::zero()},
      {"before the filing", 7, nanoseconds(-1), Duration::zero()},
      {"sequence number 0", 0, milliseconds(5), Duration::zero()},
      {"beyond 16 bits", 0x10000, milliseconds(5), Duration::zero()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = std::make_unique<SendInstants>();
    table->Forget(c.seq);
    (void)table->Record(c.seq, c.afterFiling);
    EXPECT_EQ(table->Of(c.seq, kFiled), kFiled + c.want);
  }
}

TEST(SendInstants, ASharedSlotNeverLendsAnotherProbesInstant) {
  auto table = std::make_unique<SendInstants>();
  const int64_t seq = 5;
  const int64_t other = seq + static_cast<int64_t>(SendInstants::kSlots);  // the same slot
  EXPECT_EQ(table->Of(seq, kFiled), kFiled);                               // nothing recorded yet

  const uint64_t first = table->Record(seq, milliseconds(5));
  (void)table->Record(other, milliseconds(2));
  EXPECT_EQ(table->Of(seq, kFiled), kFiled);  // its instant is gone: the filing
  EXPECT_EQ(table->Of(other, kFiled), kFiled + milliseconds(2));

  // A refinement of the first probe's send comes too late to overwrite the other's instant.
  table->Refine(seq, first, milliseconds(4));
  EXPECT_EQ(table->Of(other, kFiled), kFiled + milliseconds(2));

  table->Forget(other);
  EXPECT_EQ(table->Of(other, kFiled), kFiled);
}

TEST(SendInstants, RefinedOnlyWhileTheSlotHoldsTheRecordedSend) {
  auto table = std::make_unique<SendInstants>();
  const uint64_t recorded = table->Record(9, milliseconds(5));
  table->Refine(9, recorded, milliseconds(6));
  EXPECT_EQ(table->Of(9, kFiled), kFiled + milliseconds(6));
  // The slot moved on since `recorded` (here: the refinement itself): a stale refinement stays out.
  table->Refine(9, recorded, milliseconds(7));
  EXPECT_EQ(table->Of(9, kFiled), kFiled + milliseconds(6));
}

TEST(SendInstantWithin, TheClosestInstantBetweenTheReadings) {
  // The reading before the send at 5 ms, after it at 46 ms.
  struct Case {
    const char* name;
    std::optional<Duration> attempt;
    std::optional<Duration> stamp;
    Duration want;
  };
  const Case cases[] = {
      {"nothing told: the reading before", std::nullopt, std::nullopt, milliseconds(5)},
      {"the attempt", milliseconds(45), std::nullopt, milliseconds(45)},
      {"the stamp", std::nullopt, milliseconds(6), milliseconds(6)},
      {"the attempt, then its stamp", milliseconds(45), nanoseconds(45'500'000),
       nanoseconds(45'500'000)},
      {"a stamp before the attempt is not its own", milliseconds(45), milliseconds(44),
       milliseconds(45)},
      {"an attempt before the reading", milliseconds(4), std::nullopt, milliseconds(5)},
      {"an attempt after the send returned", milliseconds(47), std::nullopt, milliseconds(5)},
      {"a stamp before the reading", std::nullopt, milliseconds(4), milliseconds(5)},
      {"a stamp after the send returned", std::nullopt, milliseconds(47), milliseconds(5)},
      {"both at the edges", milliseconds(5), milliseconds(46), milliseconds(46)},
  };
  const SteadyTime zero = SteadyTime{} + hours(1);
  auto at = [&](std::optional<Duration> d) -> std::optional<SteadyTime> {
    if (!d) return std::nullopt;
    return zero + *d;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SendInstantWithin(zero + milliseconds(5), zero + milliseconds(46), at(c.attempt),
                                at(c.stamp)),
              zero + c.want);
  }
}

TEST(DrainSendStamps, EveryStampOldestFirstTakeByTake) {
  struct Case {
    const char* name;
    int queued;
    std::vector<size_t> takes;  // the size of each take given
  };
  const Case cases[] = {
      {"none", 0, {}},
      {"less than one take", 3, {3}},
      {"exactly one take", 4, {4}},  // the full take asks again, and finds nothing
      {"several takes", 10, {4, 4, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIcmpSocket sock;
    std::vector<SendStamp> queued;
    queued.reserve(static_cast<size_t>(c.queued));
    for (int i = 0; i < c.queued; ++i) queued.push_back({i + 1, 1000 + i});
    sock.QueueSendStamps(queued);
    std::vector<SendStamp> buf(4);
    std::vector<size_t> takes;
    std::vector<SendStamp> got;
    DrainSendStamps(sock, buf, [&](std::span<const SendStamp> stamps) {
      takes.push_back(stamps.size());
      got.insert(got.end(), stamps.begin(), stamps.end());
    });
    EXPECT_EQ(takes, c.takes);
    ASSERT_EQ(got.size(), queued.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].seq, queued[i].seq);
      EXPECT_EQ(got[i].wallNs, queued[i].wallNs);
    }
  }
}

}  // namespace
}  // namespace pathgauge

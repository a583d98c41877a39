// The round-trip time the socket gives each answer is what its hop records; an answer the socket
// could not time still counts as received.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "testing/eventually.h"
#include "testing/tracer_rig.h"

namespace pathgauge {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(AnswerTime, TheSocketsRoundTripTimeIsRecorded) {
  struct Case {
    Duration rtt;
    double wantMs;
  };
  const Case cases[] = {
      {microseconds(1500), 1.5}, {seconds(2) + milliseconds(250), 2250.0},
      {seconds(3), 3000.0},      {Duration::zero(), 0.0},
      {Duration(1), 1e-6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantMs);
    PartsRig rig(2);
    const uint16_t seq = rig.File(2);
    RunningReceiver running(rig);
    // The clock the tracer reads does not enter the time.
    rig.clock.Advance(seconds(7));
    rig.sock.Queue({AnswerTo(seq, AnswerKind::kEchoReply, c.rtt)});
    ASSERT_TRUE(Eventually([&] { return rig.Hop(2).recv == 1; }));
    EXPECT_DOUBLE_EQ(rig.Hop(2).last, c.wantMs);
    EXPECT_EQ(Cells(rig.Hop(2)), "R");
  }
}

TEST(AnswerTime, AnUntimedAnswerCountsWithoutATime) {
  PartsRig rig(1);
  const uint16_t timed = rig.File(1);
  const uint16_t untimed = rig.File(1);
  RunningReceiver running(rig);
  rig.sock.Queue({AnswerTo(timed, AnswerKind::kTimeExceeded, milliseconds(4)),
                  AnswerTo(untimed, AnswerKind::kTimeExceeded, std::nullopt)});
  ASSERT_TRUE(Eventually([&] { return rig.Hop(1).recv == 2; }));
  const HopSnapshot hop = rig.Hop(1);
  EXPECT_EQ(hop.sent, 2);
  EXPECT_EQ(hop.loss, 0);
  EXPECT_EQ(Cells(hop), "R") << "only the timed answer has a cell";
  EXPECT_DOUBLE_EQ(hop.avg, 4.0) << "the figures are the timed answers'";
  EXPECT_EQ(hop.addrs, std::vector<Ipv4>{kRigRouter});
}

}  // namespace
}  // namespace pathgauge

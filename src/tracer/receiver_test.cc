#include "tracer/receiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "testing/eventually.h"
#include "testing/tracer_rig.h"

namespace pathgauge {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Receiver, GatherWaitStaysASmallPartOfTheTimeout) {
  EXPECT_EQ(GatherWait(seconds(3)), kGatherWait);
  EXPECT_EQ(GatherWait(milliseconds(160)), milliseconds(10));
  EXPECT_EQ(GatherWait(Duration::zero()), Duration::zero());
  EXPECT_EQ(GatherWait(-seconds(1)), Duration::zero());
}

// Each read waits for answers until 10 s from its start, then the gathering for the rest.
TEST(Receiver, ReadsWithTheDeadlineAndTheGathering) {
  PartsRig rig;
  {
    RunningReceiver running(rig, milliseconds(160));
    ASSERT_TRUE(Eventually([&] { return !rig.sock.Reads().empty(); }));
  }
  const FakeProbeSocket::ReadCall first = rig.sock.Reads().front();
  EXPECT_EQ(first.deadlineIn, kReadWait);
  EXPECT_EQ(first.gather, milliseconds(10));
}

// Answers that match nothing may come as a flood: the read after one takes what comes as it
// comes, and the one after a read of our own answers alone gathers again.
TEST(Receiver, GathersOnlyAfterAReadOfItsOwnAnswers) {
  PartsRig rig(3);
  const uint16_t first = rig.File(1);
  const uint16_t second = rig.File(2);
  RunningReceiver running(rig, milliseconds(160));
  const auto gatherOfRead = [&](size_t k) {
    EXPECT_TRUE(Eventually([&] { return rig.sock.Reads().size() > k; }));
    return rig.sock.Reads().at(k).gather;
  };
  EXPECT_EQ(gatherOfRead(0), milliseconds(10));
  rig.sock.Queue({AnswerTo(first)});
  EXPECT_EQ(gatherOfRead(1), milliseconds(10)) << "after our own answer";
  rig.sock.Queue({AnswerTo(first), AnswerTo(static_cast<uint16_t>(second + 100))});
  EXPECT_EQ(gatherOfRead(2), Duration::zero()) << "after a duplicate and a stranger";
  rig.sock.Queue({AnswerTo(second)});
  EXPECT_EQ(gatherOfRead(3), milliseconds(10)) << "after our own answer again";
  EXPECT_EQ(rig.Hop(2).recv, 1);
}

TEST(Receiver, RecordsEachAnswerOnItsProbesHop) {
  struct Case {
    const char* name;
    AnswerKind kind;
    bool reached;
  };
  const Case cases[] = {
      {"time exceeded: a router on the way", AnswerKind::kTimeExceeded, false},
      {"echo reply: the target", AnswerKind::kEchoReply, true},
      {"unreachable: the end too", AnswerKind::kUnreachable, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartsRig rig(5);
    const uint16_t seq = rig.File(3);
    RunningReceiver running(rig);
    rig.sock.Queue({AnswerTo(seq, c.kind, milliseconds(2))});
    ASSERT_TRUE(Eventually([&] { return rig.Hop(3).recv == 1; }));
    const HopSnapshot hop = rig.Hop(3);
    EXPECT_EQ(hop.last, 2.0);
    EXPECT_EQ(hop.reached, c.reached);
    EXPECT_EQ(hop.addrs, std::vector<Ipv4>{kRigRouter});
    EXPECT_EQ(rig.table.maxActive(), c.reached ? 3 : 5);
    EXPECT_EQ(rig.table.OldestFiling(), std::nullopt) << "the entry went with its answer";
    for (int64_t ttl : {1, 2, 4, 5}) EXPECT_EQ(rig.Hop(ttl).recv, 0) << ttl;
  }
}

// What matches no pending probe changes nothing: a duplicate, a number never sent, an answer to
// a probe expired or taken back. An answer behind them in the same read still counts.
TEST(Receiver, DropsWhatMatchesNoPendingProbe) {
  PartsRig rig(5);
  const uint16_t expired = rig.File(2);
  rig.clock.Advance(seconds(1));
  const uint16_t answered = rig.File(1);
  const uint16_t takenBack = rig.File(3);
  const uint16_t last = rig.File(4);
  ASSERT_EQ(rig.table.Expire(rig.clock.Now(), milliseconds(500)), std::vector<int64_t>{2});
  ASSERT_TRUE(rig.table.TakeBack(takenBack));
  RunningReceiver running(rig);
  rig.sock.Queue({AnswerTo(answered, AnswerKind::kTimeExceeded, milliseconds(1)),
                  AnswerTo(answered, AnswerKind::kEchoReply, milliseconds(7)),  // duplicate
                  AnswerTo(static_cast<uint16_t>(last + 1), AnswerKind::kEchoReply),
                  AnswerTo(expired), AnswerTo(takenBack, AnswerKind::kEchoReply), AnswerTo(last)});
  ASSERT_TRUE(Eventually([&] { return rig.Hop(4).recv == 1; }));
  const HopSnapshot first = rig.Hop(1);
  EXPECT_EQ(first.recv, 1);
  EXPECT_EQ(first.last, 1.0) << "the duplicate changed the first answer's time";
  EXPECT_FALSE(first.reached);
  EXPECT_EQ(rig.Hop(2).recv, 0);
  EXPECT_EQ(rig.Hop(3).recv, 0);
  EXPECT_EQ(rig.table.maxActive(), 5) << "only answers that matched lower the rows";
}

TEST(Receiver, ReachedLowersTheRowsInUseOnly) {
  struct Reply {
    int64_t ttl;
    AnswerKind kind;
  };
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    int64_t maxActive;
  };
  const Case cases[] = {
      {"unreachable at 3", {{3, AnswerKind::kUnreachable}}, 3},
      {"an answer beyond the end known",
       {{7, AnswerKind::kUnreachable}, {9, AnswerKind::kEchoReply}},
       7},
      {"time exceeded never lowers",
       {{1, AnswerKind::kTimeExceeded}, {30, AnswerKind::kTimeExceeded}},
       30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartsRig rig(30);
    std::vector<uint16_t> seqOf(31);
    for (int64_t ttl = 1; ttl <= 30; ++ttl) seqOf[ttl] = rig.File(ttl);
    RunningReceiver running(rig);
    std::vector<Answer> answers;
    for (const Reply& r : c.replies) answers.push_back(AnswerTo(seqOf[r.ttl], r.kind));
    rig.sock.Queue(answers);
    for (const Reply& r : c.replies) {
      ASSERT_TRUE(Eventually([&] { return rig.Hop(r.ttl).recv == 1; })) << r.ttl;
      EXPECT_EQ(rig.Hop(r.ttl).reached, r.kind != AnswerKind::kTimeExceeded);
    }
    EXPECT_EQ(rig.table.maxActive(), c.maxActive);
  }
}

TEST(Receiver, ReadsAgainAtOnceAfterAFailedRead) {
  PartsRig rig(1);
  const uint16_t seq = rig.File(1);
  RunningReceiver running(rig);
  ASSERT_TRUE(Eventually([&] { return !rig.sock.Reads().empty(); }));
  rig.sock.FailNextRead();
  rig.sock.Queue({AnswerTo(seq)});
  // A loop that paused after the failure would wait out the next read's 10 s deadline.
  EXPECT_TRUE(Eventually([&] { return rig.Hop(1).recv == 1; }, seconds(5)));
}

// A frame drawn while a read gathers sees the answers it has taken: the catch-up ends the
// gathering (an hour here, so that nothing else could) and returns once they are recorded.
TEST(Receiver, CatchUpRecordsWhatAGatheringReadHolds) {
  PartsRig rig(3);
  rig.sock.GatherFor(std::chrono::hours(1));
  const uint16_t first = rig.File(1);
  const uint16_t second = rig.File(2);
  RunningReceiver running(rig);
  rig.sock.Queue({AnswerTo(first)});
  ASSERT_TRUE(Eventually([&] { return rig.sock.Unread() == 0; }));
  rig.sock.Queue({AnswerTo(second)});  // joins the gathering read
  std::future<void> frame =
      std::async(std::launch::async, [&] { running.receiver.CatchUp(std::chrono::hours(1)); });
  const bool caughtUp = frame.wait_for(seconds(5)) == std::future_status::ready;
  if (!caughtUp) running.receiver.Stop();
  ASSERT_TRUE(caughtUp) << "the frame was not told of the recorded read";
  EXPECT_EQ(rig.Hop(1).recv, 1);
  EXPECT_EQ(rig.Hop(2).recv, 1);
  EXPECT_EQ(rig.sock.Reads().at(0).gather, kGatherWait);
}

// Where no read gathers, nothing is held back and the catch-up returns at once: before the
// first answer, and with a read that may not gather.
TEST(Receiver, CatchUpWithoutAGatheringReturnsAtOnce) {
  PartsRig rig(3);
  const uint16_t seq = rig.File(1);
  RunningReceiver running(rig);
  ASSERT_TRUE(Eventually([&] { return !rig.sock.Reads().empty(); }));
  const auto catchUp = [&] {
    return std::async(std::launch::async, [&] { running.receiver.CatchUp(std::chrono::hours(1)); });
  };
  EXPECT_EQ(catchUp().wait_for(seconds(5)), std::future_status::ready) << "an idle read";
  rig.sock.Queue({AnswerTo(seq)});  // the fake gathers only where asked to
  ASSERT_TRUE(Eventually([&] { return rig.Hop(1).recv == 1; }));
  EXPECT_EQ(catchUp().wait_for(seconds(5)), std::future_status::ready) << "after a read";
}

// A reader slow to come back from a cut gathering keeps the frame waiting only until Stop.
TEST(Receiver, StopEndsACatchUp) {
  PartsRig rig(3);
  rig.sock.GatherFor(std::chrono::hours(1));
  rig.sock.StallCutReads();
  const uint16_t seq = rig.File(1);
  Receiver receiver(rig.sock, rig.table, rig.hops, rig.clock, seconds(3));
  std::jthread running([&] { receiver.Run(); });
  rig.sock.Queue({AnswerTo(seq)});
  ASSERT_TRUE(Eventually([&] { return rig.sock.Unread() == 0; }));
  std::future<void> frame =
      std::async(std::launch::async, [&] { receiver.CatchUp(std::chrono::hours(1)); });
  EXPECT_EQ(frame.wait_for(milliseconds(100)), std::future_status::timeout) << "nothing recorded";
  receiver.Stop();
  EXPECT_EQ(frame.wait_for(seconds(5)), std::future_status::ready);
}

// Stop ends the read under way, which waits for answers until its deadline.
TEST(Receiver, StopEndsTheReadAtOnce) {
  PartsRig rig;
  Receiver receiver(rig.sock, rig.table, rig.hops, rig.clock, seconds(3));
  std::jthread running([&] { receiver.Run(); });
  ASSERT_TRUE(Eventually([&] { return !rig.sock.Reads().empty(); }));
  const auto before = std::chrono::steady_clock::now();
  receiver.Stop();
  running.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, kReadWait / 2);
  EXPECT_TRUE(rig.sock.Closed());
}

}  // namespace
}  // namespace pathgauge

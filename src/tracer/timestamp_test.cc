// Which instants a round-trip time is measured between: the kernel's receive instant where it is
// plausible, the clock read right before the send, and the fallbacks when either is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/bytes.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/fake_icmp_socket.h"
#include "testing/fake_resolver.h"
#include "testing/packets.h"
#include "testing/replies.h"
#include "testing/tracer_rig.h"
#include "tracer/tracer.h"

namespace pathgauge {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint16_t kId = packets::kProbeId;
const Ipv4 kRouter{{198, 18, 0, 2}};

PeerAddr FromRouter() { return PeerAddr{PeerAddr::Kind::kIp, kRouter, 0, ""}; }

struct Rig : SteppedTracer {
  explicit Rig(int64_t maxHops = 3) : SteppedTracer(maxHops, seconds(1), seconds(3)) {}
};

TEST(ReceiveInstant, KernelInstantWhenPlausibleElseTheReading) {
  // The probe leaves at 0; the clock after the read says 10 ms.
  struct Case {
    const char* name;
    uint8_t type;
    std::optional<Duration> kernel;  // from the send
    double wantMs;
  };
  const Case cases[] = {
      {"no kernel instant", 0, std::nullopt, 10},
      {"kernel instant, echo reply", 0, microseconds(4250), 4.25},
      {"kernel instant, time exceeded", 11, milliseconds(3), 3},
      {"kernel instant, unreachable", 3, milliseconds(7), 7},
      {"kernel instant at the send itself", 0, Duration::zero(), 0},
      {"just after the send", 11, microseconds(1), 0.001},
      {"in the future: wall clock stepped back", 0, microseconds(10001), 10},
      {"far in the future", 11, hours(2), 10},
      {"before the probe left: wall clock stepped ahead", 0, microseconds(-1), 10},
      {"long before the probe", 3, -hours(2), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const SteadyTime sent = rig.clock.Now();
    const int seq = rig.SendProbe(2);
    rig.clock.Advance(milliseconds(10));
    std::optional<SteadyTime> kernel;
    if (c.kernel) kernel = sent + *c.kernel;
    const std::vector<uint8_t> msg =
        c.type == 0 ? EchoReply(kId, seq) : ErrorQuoting(c.type, 0, 0x45, kId, seq, 28);
    rig.tracer->handleMessage(msg, FromRouter(), rig.clock.Now(), kernel);
    const HopSnapshot hop = rig.Hop(2);
    ASSERT_EQ(hop.recv, 1);
    EXPECT_DOUBLE_EQ(hop.last, c.wantMs);
  }
}

TEST(ReceiveInstant, NeverNegative) {
  // Instants a test clock can produce but a monotonic one cannot: the reading after the read
  // before the send. Whatever the kernel instant, the time is not negative.
  struct Case {
    const char* name;
    Duration reading;  // from the send
    std::optional<Duration> kernel;
  };
  const Case cases[] = {
      {"reading before the send", milliseconds(-5), std::nullopt},
      {"both before the send, kernel first", milliseconds(-5), milliseconds(-6)},
      {"both before the send, reading first", milliseconds(-5), milliseconds(-1)},
      {"kernel after the send, reading before", milliseconds(-5), milliseconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const SteadyTime sent = rig.clock.Now();
    const int seq = rig.SendProbe(1);
    rig.clock.Set(sent + c.reading);
    std::optional<SteadyTime> kernel;
    if (c.kernel) kernel = sent + *c.kernel;
    rig.tracer->handleReply(seq, Ipv4{{198, 18, 0, 2}}, rig.clock.Now(), false, kernel);
    const HopSnapshot hop = rig.Hop(1);
    ASSERT_EQ(hop.recv, 1);
    EXPECT_GE(hop.last, 0);
    EXPECT_GE(hop.best, 0);
  }
}

TEST(SendInstant, MeasuredFromTheReadingRightBeforeTheSend) {
  // The prober files the entry at 0 and is held up for 5 ms before the send (a lock, the
  // time-to-live call, a pre-emption); the reading after the read says 12 ms.
  struct Case {
    const char* name;
    std::optional<Duration> kernel;  // from the filing
    double wantMs;
  };
  const Case cases[] = {
      {"no kernel instant", std::nullopt, 7},
      {"kernel instant", milliseconds(9), 4},
      // After the filing but before the send: no answer can come then.
      {"kernel instant before the send", milliseconds(3), 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.sock->OnSetTtl([&](int) { rig.clock.Advance(milliseconds(5)); });
    const SteadyTime filed = rig.clock.Now();
    const int seq = rig.SendProbe(1);
    rig.clock.Set(filed + milliseconds(12));
    std::optional<SteadyTime> kernel;
    if (c.kernel) kernel = filed + *c.kernel;
    rig.tracer->handleMessage(EchoReply(kId, seq), FromRouter(), rig.clock.Now(), kernel);
    const HopSnapshot hop = rig.Hop(1);
    ASSERT_EQ(hop.recv, 1);
    EXPECT_DOUBLE_EQ(hop.last, c.wantMs);
    EXPECT_EQ(rig.tracer->PendingCount(), 0u);
  }
}

TEST(SendInstant, KernelTransmitInstantReplacesTheReading) {
  // Filed at 0, read right before the send at 5 ms, back from the send at 7 ms; the answer came
  // at 11 ms by the kernel's receive instant.
  struct Case {
    const char* name;
    std::optional<Duration> stamp;  // the kernel's transmit instant, from the filing
    bool answerInSend;              // handled before the prober is back from the send
    double wantMs;
  };
  const Case cases[] = {
      {"transmit instant", milliseconds(6), false, 5},
      {"none", std::nullopt, false, 6},
      {"before the reading before the send", microseconds(4999), false, 6},
      {"after the reading after the send", microseconds(7001), false, 6},
      // The receiver got there first: it can only use the reading before the send.
      {"answered inside the send", milliseconds(6), true, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const SteadyTime filed = rig.clock.Now();
    rig.sock->OnSetTtl([&](int) { rig.clock.Advance(milliseconds(5)); });
    rig.sock->OnSend([&](std::span<const uint8_t> probe) {
      if (c.answerInSend) {
        rig.tracer->handleMessage(EchoReply(kId, At16(probe, 6)), FromRouter(),
                                  filed + milliseconds(12), filed + milliseconds(11));
      }
      rig.clock.Advance(milliseconds(2));
    });
    rig.sock->StampSends([&]() -> std::optional<SteadyTime> {
      if (!c.stamp) return std::nullopt;
      return filed + *c.stamp;
    });
    const int seq = rig.SendProbe(1);
    rig.clock.Set(filed + milliseconds(12));
    if (!c.answerInSend) {
      rig.tracer->handleMessage(EchoReply(kId, seq), FromRouter(), rig.clock.Now(),
                                filed + milliseconds(11));
    }
    const HopSnapshot hop = rig.Hop(1);
    EXPECT_EQ(hop.sent, 1);
    ASSERT_EQ(hop.recv, 1);
    EXPECT_DOUBLE_EQ(hop.last, c.wantMs);
  }
}

TEST(SendInstant, FromTheAttemptThatWentThrough) {
  // Filed at 0, read right before the send at 5 ms; the send waits 40 ms for room in a full
  // buffer, its last attempt starts at 45 ms and it returns at 46 ms. The answer came at 50 ms
  // by the kernel's receive instant.
  struct Case {
    const char* name;
    std::optional<Duration> attempt;  // from the filing, as the socket tells it
    std::optional<Duration> stamp;    // the kernel's transmit instant, from the filing
    double wantMs;
  };
  const Case cases[] = {
      {"the attempt", milliseconds(45), std::nullopt, 5},
      {"the attempt, then its transmit stamp", milliseconds(45), microseconds(45500), 4.5},
      {"a stamp before the attempt is not its own", milliseconds(45), milliseconds(44), 5},
      {"unknown: the reading before the send", std::nullopt, std::nullopt, 45},
      {"an attempt before the send began", milliseconds(4), std::nullopt, 45},
      {"an attempt after the send returned", milliseconds(47), std::nullopt, 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const SteadyTime filed = rig.clock.Now();
    rig.sock->OnSetTtl([&](int) { rig.clock.Advance(milliseconds(5)); });
    rig.sock->OnSend([&](std::span<const uint8_t>) { rig.clock.Advance(milliseconds(41)); });
    rig.sock->StampAttempts([&]() -> std::optional<SteadyTime> {
      if (!c.attempt) return std::nullopt;
      return filed + *c.attempt;
    });
    rig.sock->StampSends([&]() -> std::optional<SteadyTime> {
      if (!c.stamp) return std::nullopt;
      return filed + *c.stamp;
    });
    const int seq = rig.SendProbe(1);
    rig.clock.Set(filed + milliseconds(52));
    rig.tracer->handleMessage(EchoReply(kId, seq), FromRouter(), rig.clock.Now(),
                              filed + milliseconds(50));
    const HopSnapshot hop = rig.Hop(1);
    ASSERT_EQ(hop.recv, 1);
    EXPECT_DOUBLE_EQ(hop.last, c.wantMs);
  }
}

TEST(SendInstant, AnswerHandledWhileTheProberIsStillSending) {
  // The receiver may handle an answer before the prober is back from its send, or (for a
  // duplicate of an old answer) even before the send: each is measured from the best instant
  // known by then, and the probe is counted once.
  struct Case {
    const char* name;
    bool atSend;  // answered inside the send, else inside the time-to-live call
    double wantMs;
  };
  const Case cases[] = {
      {"inside the send", true, 1},
      {"before the send", false, 2},  // from the filing: the send instant is not known yet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto answer = [&](int seq) {
      rig.clock.Advance(milliseconds(1));
      rig.tracer->handleMessage(EchoReply(kId, seq), FromRouter(), rig.clock.Now(),
                                rig.clock.Now());
    };
    rig.sock->OnSetTtl([&](int) {
      rig.clock.Advance(milliseconds(1));
      if (!c.atSend) answer(1);
    });
    rig.sock->OnSend([&](std::span<const uint8_t> probe) {
      if (c.atSend) answer(At16(probe, 6));
      rig.clock.Advance(milliseconds(3));  // the send itself returns late: it does not count
    });
    ASSERT_EQ(rig.SendProbe(3), 1);
    const HopSnapshot hop = rig.Hop(3);
    EXPECT_EQ(hop.sent, 1);
    EXPECT_EQ(hop.recv, 1);
    EXPECT_DOUBLE_EQ(hop.last, c.wantMs);
    EXPECT_EQ(rig.tracer->PendingCount(), 0u);
  }
}

TEST(SendInstant, NeverTakenFromAnotherProbe) {
  Rig rig;
  rig.sock->OnSetTtl([&](int) { rig.clock.Advance(milliseconds(5)); });
  const SteadyTime first = rig.clock.Now();
  const int seq = rig.SendProbe(1);  // sent 5 ms after its filing

  // A probe whose number shares the first one's place in the table of send instants.
  for (int i = 0; i < 4095; ++i) (void)rig.tracer->nextSeq();
  rig.sock->OnSetTtl([&](int) { rig.clock.Advance(milliseconds(2)); });
  const int other = rig.SendProbe(2);
  ASSERT_EQ(other, seq + 4096);
  rig.clock.Set(first + milliseconds(20));
  rig.tracer->handleMessage(EchoReply(kId, seq), FromRouter(), rig.clock.Now());
  EXPECT_DOUBLE_EQ(rig.Hop(1).last, 20);  // its own send instant is gone: from the filing

  // The second number again after the counter wrapped, its old send instant (2 ms after its
  // filing) still in place: it is cleared before the new entry is filed, so an answer that comes
  // before the new send is measured from the new filing.
  for (int i = 0; i < 65534; ++i) (void)rig.tracer->nextSeq();
  rig.sock->OnSetTtl([&](int) {
    rig.clock.Advance(milliseconds(1));
    rig.tracer->handleMessage(EchoReply(kId, other), FromRouter(), rig.clock.Now());
  });
  ASSERT_EQ(rig.SendProbe(3), other);
  EXPECT_EQ(rig.Hop(3).recv, 1);
  EXPECT_DOUBLE_EQ(rig.Hop(3).last, 1);
}

// The receive thread itself, on the fake socket and a fake clock that stands still unless the
// test moves it. Read deadlines are far off in real time, so only messages and Close end a read.
struct Running {
  // By default a round waits an hour for the next: the prober sends one round and is away.
  explicit Running(int64_t maxHops, Duration interval = hours(1))
      : tracer(FakeTracer(maxHops, interval, hours(1), &clock, &sock)) {}
  // Waits, in real time, until hop `ttl` has `n` replies.
  bool WaitForRecv(int64_t ttl, int64_t n) {
    return Eventually([&] { return tracer->hops()[ttl - 1]->Snapshot().recv >= n; });
  }
  bool WaitForReads(int64_t n) {
    return Eventually([&] { return sock->Receives() >= n; });
  }
  bool WaitForLooks(int64_t n) {
    return Eventually([&] { return sock->Looks() >= n; });
  }
  // Starts, answers probe 1 with the clock 100 ms on, and waits until the receiver's look after
  // that answer found nothing: the receiver gathers from then on.
  bool StartGathering(size_t probes) {
    if (!tracer->Start().ok() || !sock->WaitForSends(probes, seconds(10)) || !WaitForReads(1)) {
      return false;
    }
    receiver = sock->FirstReader();
    clock.Set(sent + milliseconds(100));
    sock->Deliver(TimeExceeded(kId, 1), FromRouter(), sent + milliseconds(1));
    if (!WaitForRecv(1, 1) || !WaitForLooks(1)) return false;
    receiverReads = sock->ReadsBy(receiver);
    return true;
  }
  // Reads the receiver's own thread made since StartGathering.
  int64_t ReceiverReadsSince() const { return sock->ReadsBy(receiver) - receiverReads; }

  FakeClock clock;
  const SteadyTime sent = clock.Now();  // when every probe leaves
  FakeIcmpSocket* sock = nullptr;
  std::unique_ptr<Tracer> tracer;
  std::thread::id receiver;
  int64_t receiverReads = 0;
};

TEST(ReceiveLoop, BatchKeepsEachMessagesOwnInstant) {
  Running r(4);
  const SteadyTime sent = r.clock.Now();
  ASSERT_TRUE(r.tracer->Start().ok());
  ASSERT_TRUE(r.sock->WaitForSends(4, seconds(10)));  // probes 1 to 4, all at `sent`
  ASSERT_TRUE(r.WaitForReads(1));                     // the receiver waits in its first read
  r.clock.Set(sent + milliseconds(10));
  std::vector<FakeIcmpSocket::Delivery> batch = {
      {TimeExceeded(kId, 1), FromRouter(), sent + milliseconds(1)},
      {TimeExceeded(kId, 2), FromRouter(), sent + milliseconds(2)},
      {TimeExceeded(kId, 3), FromRouter(), std::nullopt},
      {EchoReply(kId, 4), FromRouter(), sent + microseconds(3500)},
  };
  r.sock->Deliver(std::move(batch));
  ASSERT_TRUE(r.WaitForRecv(4, 1));
  ASSERT_TRUE(r.WaitForRecv(1, 1));
  const double want[] = {1, 2, 10, 3.5};
  for (int64_t ttl = 1; ttl <= 4; ++ttl) {
    SCOPED_TRACE(ttl);
    const HopSnapshot hop = r.tracer->hops()[ttl - 1]->Snapshot();
    EXPECT_EQ(hop.recv, 1);
    EXPECT_DOUBLE_EQ(hop.last, want[ttl - 1]);
  }
  // All four came in one read: the first, and at most the next one waiting now. One of them
  // had no stamp of its own, so the next read is no look before a pause.
  EXPECT_LE(r.sock->Receives(), 2);
  EXPECT_EQ(r.sock->Looks(), 0);
  r.tracer->Stop();
}

TEST(ReceiveLoop, GathersStampedAnswersBetweenReads) {
  Running r(10);
  const SteadyTime sent = r.clock.Now();
  ASSERT_TRUE(r.tracer->Start().ok());
  ASSERT_TRUE(r.sock->WaitForSends(10, seconds(10)));
  ASSERT_TRUE(r.WaitForReads(1));
  r.clock.Set(sent + milliseconds(100));
  r.sock->Deliver(TimeExceeded(kId, 1), FromRouter(), sent + milliseconds(1));
  ASSERT_TRUE(r.WaitForRecv(1, 1));
  const int64_t before = r.sock->Receives();
  // Nine answers trickle in, a millisecond apart, while the receiver gathers.
  for (int ttl = 2; ttl <= 10; ++ttl) {
    r.sock->Deliver(TimeExceeded(kId, ttl), FromRouter(), sent + milliseconds(ttl));
    std::this_thread::sleep_for(milliseconds(1));
  }
  for (int64_t ttl = 2; ttl <= 10; ++ttl) {
    SCOPED_TRACE(ttl);
    ASSERT_TRUE(r.WaitForRecv(ttl, 1));
    EXPECT_DOUBLE_EQ(r.tracer->hops()[ttl - 1]->Snapshot().last, static_cast<double>(ttl));
  }
  // Without gathering, each answer takes a read of its own. Here: the look after the first
  // answer, then a read and a look for each lot gathered.
  EXPECT_GE(r.sock->Looks(), 1);
  EXPECT_LE(r.sock->Receives() - before, 5);
  r.tracer->Stop();
}

TEST(ReceiveLoop, CatchUpHandsOverWhatIsGathered) {
  Running r(2);
  const SteadyTime sent = r.clock.Now();
  ASSERT_TRUE(r.tracer->Start().ok());
  ASSERT_TRUE(r.sock->WaitForSends(2, seconds(10)));
  ASSERT_TRUE(r.WaitForReads(1));
  // Waiting for answers, the receiver reads each as it comes: nothing to wait for.
  EXPECT_TRUE(r.tracer->CatchUp(seconds(5)));
  r.clock.Set(sent + milliseconds(10));
  r.sock->Deliver(TimeExceeded(kId, 1), FromRouter(), sent + milliseconds(1));
  ASSERT_TRUE(r.WaitForRecv(1, 1));
  ASSERT_TRUE(r.WaitForLooks(1));  // the look that found the queue empty: it gathers now
  r.sock->Deliver(TimeExceeded(kId, 2), FromRouter(), sent + milliseconds(2));
  ASSERT_TRUE(r.tracer->CatchUp(seconds(5)));
  // Handed over before CatchUp returned, with its own instant; the gathering would have held it
  // for another 50 ms.
  const HopSnapshot hop = r.tracer->hops()[1]->Snapshot();
  EXPECT_EQ(hop.recv, 1);
  EXPECT_DOUBLE_EQ(hop.last, 2);
  r.tracer->Stop();
  EXPECT_TRUE(r.tracer->CatchUp(seconds(5)));  // never waits once stopped
}

TEST(ReceiveLoop, ProberReadsWhatIsGatheredBetweenProbes) {
  // Rounds follow each other, so the prober only ever pauses between probes.
  Running r(10, Duration::zero());
  ASSERT_TRUE(r.StartGathering(10));
  for (int ttl = 2; ttl <= 10; ++ttl) {
    r.sock->Deliver(TimeExceeded(kId, ttl), FromRouter(), r.sent + milliseconds(ttl));
    std::this_thread::sleep_for(milliseconds(10));
  }
  for (int64_t ttl = 2; ttl <= 10; ++ttl) {
    SCOPED_TRACE(ttl);
    ASSERT_TRUE(r.WaitForRecv(ttl, 1));
    EXPECT_DOUBLE_EQ(r.tracer->hops()[ttl - 1]->Snapshot().last, static_cast<double>(ttl));
  }
  // Read between probes, each with its own instant, while the receiver slept through them.
  EXPECT_EQ(r.ReceiverReadsSince(), 0);
  r.tracer->Stop();
}

TEST(ReceiveLoop, AFullReadBetweenProbesWakesTheReceiver) {
  Running r(2, Duration::zero());
  ASSERT_TRUE(r.StartGathering(2));
  // More than one read takes, all stamped, our answer last: a flood has begun.
  std::vector<FakeIcmpSocket::Delivery> flood;
  for (size_t i = 0; i < kReceiveBatch; ++i) {
    flood.push_back({EchoReply(kId + 1, 1), FromRouter(), r.sent + milliseconds(1)});
  }
  flood.push_back({TimeExceeded(kId, 2), FromRouter(), r.sent + milliseconds(2)});
  r.sock->Deliver(std::move(flood));
  ASSERT_TRUE(r.WaitForRecv(2, 1));
  EXPECT_DOUBLE_EQ(r.tracer->hops()[1]->Snapshot().last, 2);
  // The prober's read was full: the receiver read on itself, not the prober at its next pause.
  EXPECT_GT(r.ReceiverReadsSince(), 0);
  r.tracer->Stop();
}

// The wall clock of the made-up kernel, as a schedule of settings: `gap` ahead of the steady
// clock at the start, moved by each step from its instant on.
struct Step {
  Duration at;  // from the start
  Duration by;
};
struct WallSchedule {
  Duration gap0 = hours(24 * 365 * 50);
  std::vector<Step> steps;
  // The look at the wall clock at `t` from the start.
  WallCheck At(Duration t) const {
    WallCheck c{0, gap0.count()};
    for (const Step& s : steps) {
      if (s.at <= t) {
        ++c.sets;
        c.gapNs += s.by.count();
      }
    }
    return c;
  }
  // The kernel's stamp of an event at `t` from `start`.
  int64_t Stamp(SteadyTime start, Duration t) const {
    return (start + t).time_since_epoch().count() + At(t).gapNs;
  }
  bool StepIn(Duration from, Duration to) const {
    for (const Step& s : steps) {
      if (s.at > from && s.at <= to) return true;
    }
    return false;
  }
};

// How the probe's send instant comes to the tracer. How a socket names its stamps (by the id
// of each send, or by the packet where the kernel's count of the sends runs ahead) is the
// socket's (kernel_stamps_test.cc); the tracer gets the probe's sequence number either way.
enum class SendKind {
  kStamp,    // the kernel's transmit stamp
  kReading,  // none: the clock read right before the send
};

TEST(WallClockSet, AnswersTimedByOneClockOrNotAtAll) {
  // One probe every 7 ms, each answered `rtt` after it left and read `late` after that; the
  // kernel stamps the send 5 us after the reading before it. Where the wall clock was set
  // between a probe's two instants, the answer counts without a time; where not, its time is
  // the true one. A setting after the answer and before a read that gathered moves nothing
  // when it goes forward, but one back cannot be told from one between the instants.
  constexpr Duration kApart = milliseconds(7);
  constexpr Duration kStampAfter = microseconds(5);
  constexpr double kTolMs = 0.01;
  auto every = [](Duration period, Duration by, Duration first, int n) {
    std::vector<Step> steps;
    steps.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) steps.push_back({first + period * i, by});
    return steps;
  };
  enum class Want { kTrue, kUntimed, kBySchedule };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    int probes;
    Duration rtt;
    Duration late;
    bool gathered;
    Want want;  // kBySchedule: untimed where a step falls between the stamps, else true
  };
  const Row rows[] = {
      {"no setting", {}, 1, microseconds(250), microseconds(20), false, Want::kTrue},
      {"no setting, a gathered read",
       {},
       1,
       microseconds(250),
       milliseconds(40),
       true,
       Want::kTrue},
      {"+1 ms between send and answer",
       {{microseconds(100), milliseconds(1)}},
       1,
       microseconds(250),
       microseconds(20),
       false,
       Want::kUntimed},
      {"-1 ms between send and answer",
       {{microseconds(100), -milliseconds(1)}},
       1,
       microseconds(250),
       microseconds(20),
       false,
       Want::kUntimed},
      {"+1 s between send and answer",
       {{microseconds(100), seconds(1)}},
       1,
       microseconds(250),
       microseconds(20),
       false,
       Want::kUntimed},
      {"-1 s between send and answer",
       {{microseconds(100), -seconds(1)}},
       1,
       microseconds(250),
       microseconds(20),
       false,
       Want::kUntimed},
      {"-1 ms between, 5 ms on the way",
       {{milliseconds(2), -milliseconds(1)}},
       1,
       milliseconds(5),
       microseconds(20),
       false,
       Want::kUntimed},
      {"+1 ms between, then a gathered read",
       {{microseconds(100), milliseconds(1)}},
       1,
       microseconds(250),
       milliseconds(40),
       true,
       Want::kUntimed},
      {"+1 ms in the middle of a gathered read",
       {{milliseconds(20), milliseconds(1)}},
       1,
       microseconds(250),
       milliseconds(40),
       true,
       Want::kTrue},
      {"+1 s in the middle of a gathered read",
       {{milliseconds(20), seconds(1)}},
       1,
       microseconds(250),
       milliseconds(40),
       true,
       Want::kTrue},
      {"-1 ms in the middle of a gathered read",
       {{milliseconds(20), -milliseconds(1)}},
       1,
       microseconds(250),
       milliseconds(40),
       true,
       Want::kUntimed},
      {"+1 ms before the send",
       {{-microseconds(1), milliseconds(1)}},
       1,
       microseconds(250),
       microseconds(20),
       false,
       Want::kTrue},
      // 5 ms a second: 0.25 ms every 50 ms; 80 ms a second: 0.8 ms every 10 ms.
      {"forward in small steps, 5 ms/s",
       every(milliseconds(50), microseconds(250), microseconds(3300), 6), 40, milliseconds(2),
       microseconds(20), false, Want::kBySchedule},
      {"back in small steps, 5 ms/s",
       every(milliseconds(50), -microseconds(250), microseconds(3300), 6), 40, milliseconds(2),
       microseconds(20), false, Want::kBySchedule},
      {"forward in small steps, 80 ms/s",
       every(milliseconds(10), microseconds(800), microseconds(3300), 28), 40, milliseconds(2),
       microseconds(20), false, Want::kBySchedule},
      {"back in small steps, 80 ms/s",
       every(milliseconds(10), -microseconds(800), microseconds(3300), 28), 40, milliseconds(2),
       microseconds(20), false, Want::kBySchedule},
  };
  const SendKind kinds[] = {SendKind::kStamp, SendKind::kReading};
  for (const Row& row : rows) {
    for (SendKind kind : kinds) {
      SCOPED_TRACE(std::string(row.name) + (kind == SendKind::kStamp ? ", stamp" : ", reading"));
      WallSchedule wall;
      wall.steps = row.steps;
      Rig rig(1);
      const SteadyTime start = rig.clock.Now();
      int timed = 0, untimed = 0;
      for (int i = 0; i < row.probes; ++i) {
        SCOPED_TRACE(i);
        const Duration sendAt = kApart * i;
        rig.clock.Set(start + sendAt);
        rig.sock->SetWallClock(wall.At(sendAt));
        const int seq = rig.SendProbe(1);
        const Duration txAt = kind == SendKind::kReading ? sendAt : sendAt + kStampAfter;
        const Duration rxAt = sendAt + row.rtt;
        const Duration readAt = rxAt + row.late;
        if (kind == SendKind::kStamp) {
          rig.sock->QueueSendStamps({{seq, wall.Stamp(start, txAt)}});
        }
        rig.clock.Set(start + readAt);
        Arrival at;
        at.now = rig.clock.Now();
        at.clocks = wall.At(readAt);
        at.gathered = row.gathered;
        at.wallNs = wall.Stamp(start, rxAt);
        rig.tracer->applySendStamps();
        const TimingFallbacks before = rig.tracer->Fallbacks();
        const HopSnapshot was = rig.Hop(1);
        rig.tracer->handleMessage(TimeExceeded(kId, seq), FromRouter(), at);
        const HopSnapshot hop = rig.Hop(1);
        ASSERT_EQ(hop.recv, was.recv + 1);
        const bool gotTime = rig.tracer->Fallbacks().untimed == before.untimed;
        Want want = row.want;
        if (want == Want::kBySchedule) {
          // These schedules never set the clock inside a read's short wait.
          ASSERT_FALSE(wall.StepIn(rxAt, readAt));
          want = wall.StepIn(txAt, rxAt) ? Want::kUntimed : Want::kTrue;
        }
        if (want == Want::kTrue) {
          ASSERT_TRUE(gotTime);
          const double wantMs = std::chrono::duration<double, std::milli>(row.rtt).count();
          EXPECT_NEAR(hop.last, wantMs, kTolMs);
          ++timed;
        } else {
          EXPECT_FALSE(gotTime) << "timed " << hop.last << " ms";
          EXPECT_EQ(hop.last, was.last);  // the hop's figures are those of the timed answers
          ++untimed;
        }
        EXPECT_GE(hop.best, 0);
      }
      if (row.want == Want::kBySchedule) {
        EXPECT_GT(timed, 0);
        EXPECT_GT(untimed, 0);
      }
      EXPECT_EQ(rig.tracer->PendingCount(), 0u);
    }
  }
}

TEST(SendInstant, StampsTakenAfterTheReadNameTheirProbe) {
  // The kernel stamps each probe 0.1 ms after the reading before its send, on a wall clock a
  // day ahead of the steady one, and its answer comes 1 ms after the stamp; the stamps come
  // with the read, not with the send, in any order.
  struct Case {
    const char* name;
    int probes;         // one round, time-to-live 1 to this
    int firstAnswered;  // the probes before it get no answer
    bool reversed;      // the stamps come newest first
  };
  const Case cases[] = {
      {"in order", 3, 1, false},
      {"newest first", 3, 1, true},
      // The answers read are those of the newest stamps, behind more than one take holds.
      {"more stamps than one take", 40, 33, false},
  };
  const int64_t gap = std::chrono::nanoseconds(hours(24)).count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running r(c.probes);
    r.sock->SetWallClock({0, gap});
    r.sock->OnSetTtl([&](int) { r.clock.Advance(milliseconds(5)); });
    ASSERT_TRUE(r.tracer->Start().ok());
    ASSERT_TRUE(r.sock->WaitForSends(static_cast<size_t>(c.probes), seconds(10)));
    ASSERT_TRUE(r.WaitForReads(1));
    std::vector<SendStamp> stamps;
    std::vector<FakeIcmpSocket::Delivery> answers;
    for (int i = 0; i < c.probes; ++i) {
      const int64_t at =
          (r.sent + milliseconds(5 * (i + 1)) + microseconds(100)).time_since_epoch().count() + gap;
      stamps.push_back({i + 1, at});
      if (i + 1 >= c.firstAnswered) {
        answers.emplace_back(TimeExceeded(kId, i + 1), FromRouter(), std::nullopt, at + 1'000'000);
      }
    }
    if (c.reversed) std::reverse(stamps.begin(), stamps.end());
    r.clock.Set(r.sent + milliseconds(5 * (c.probes + 2)));
    r.sock->QueueSendStamps(stamps);
    r.sock->Deliver(std::move(answers));
    for (int64_t ttl = c.firstAnswered; ttl <= c.probes; ++ttl) {
      SCOPED_TRACE(ttl);
      ASSERT_TRUE(r.WaitForRecv(ttl, 1));
      EXPECT_NEAR(r.tracer->hops()[ttl - 1]->Snapshot().last, 1, 1e-9);
    }
    r.tracer->Stop();
  }
}

TEST(ReceiveLoop, AnAnswerWithoutItsOwnStampIsNeverTimedByAGatheredRead) {
  // The receiver gathers after the first answer; the next, without a stamp of its own, comes
  // during the gathering and is read 50 ms after it arrived: it counts, without a time. The
  // one after it is read at once (an answer without a stamp ends the gathering) and is timed by
  // that read.
  Running r(3);
  ASSERT_TRUE(r.StartGathering(3));
  const TimingFallbacks before = r.tracer->Fallbacks();
  const int64_t reads = r.sock->Receives();
  r.sock->Deliver(TimeExceeded(kId, 2), FromRouter());
  ASSERT_TRUE(r.WaitForRecv(2, 1));
  const HopSnapshot hop2 = r.tracer->hops()[1]->Snapshot();
  EXPECT_TRUE(hop2.history.empty());
  EXPECT_EQ(hop2.avg, 0);
  // The read after the gathering took it; the one after that waits for answers.
  ASSERT_TRUE(r.WaitForReads(reads + 2));
  r.sock->Deliver(TimeExceeded(kId, 3), FromRouter());
  ASSERT_TRUE(r.WaitForRecv(3, 1));
  EXPECT_DOUBLE_EQ(r.tracer->hops()[2]->Snapshot().last, 100);
  const TimingFallbacks after = r.tracer->Fallbacks();
  EXPECT_EQ(after.untimed, before.untimed + 1);
  EXPECT_EQ(after.byReading, before.byReading + 1);
  r.tracer->Stop();
}

TEST(ReceiveLoop, ReadsAgainAtOnceAfterAFailedRead) {
  Running r(1);
  ASSERT_TRUE(r.tracer->Start().ok());
  ASSERT_TRUE(r.sock->WaitForSends(1, seconds(10)));
  ASSERT_TRUE(r.WaitForReads(1));
  const int64_t before = r.sock->Receives();
  // The failure comes first, the answer behind it.
  const auto start = std::chrono::steady_clock::now();
  r.sock->FailNextReceive();
  r.sock->Deliver(EchoReply(kId, 1), FromRouter());
  ASSERT_TRUE(r.WaitForRecv(1, 1)) << "the loop ended or stalled after a failed read";
  const Duration took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(r.sock->Receives(), before + 1);
  // A loop that paused after the failure, for a read's wait or longer, would show here.
  EXPECT_LT(took, kReadWait);
  r.tracer->Stop();
}

}  // namespace
}  // namespace pathgauge

#include "tracer/tracer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/bytes.h"
#include "testing/cannot_run.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/fake_icmp_socket.h"
#include "testing/fake_resolver.h"
#include "testing/inert_deps.h"
#include "testing/packets.h"
#include "testing/replies.h"
#include "testing/tracer_rig.h"

namespace pathgauge {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

constexpr uint16_t kId = packets::kProbeId;
const Ipv4 kTarget = kRigTarget;
const Ipv4 kRouter{{198, 18, 0, 2}};

PeerAddr From(Ipv4 ip) { return PeerAddr{PeerAddr::Kind::kIp, ip, 0, ""}; }

// The step rig with this file's defaults, and answers from the router.
struct Rig : SteppedTracer {
  explicit Rig(int64_t maxHops = 5, Duration timeout = milliseconds(100),
               Duration interval = seconds(1))
      : SteppedTracer(maxHops, interval, timeout) {}
  void Receive(const std::vector<uint8_t>& msg) {
    tracer->handleMessage(msg, From(kRouter), clock.Now());
  }
};

std::string Cells(const HopSnapshot& s) {
  std::string out;
  for (const HistEntry& e : s.history) out += e.timedOut ? 'T' : 'R';
  return out;
}

TEST(Tracer, MatchesOnlyAnswersToOwnProbes) {
  constexpr int kSeq = 77;
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    bool recorded;
    bool reached;
  };
  const Case cases[] = {
      {"echo reply", EchoReply(kId, kSeq), true, true},
      {"echo reply, foreign id", EchoReply(kId + 1, kSeq), false, false},
      {"echo reply, unknown seq", EchoReply(kId, kSeq + 1), false, false},
      {"echo request is no answer", {8, 0, 0, 0, Hi(kId), Lo(kId), 0, kSeq}, false, false},
      {"redirect", ErrorQuoting(5, 1, 0x45, kId, kSeq, 28), false, false},
      {"three bytes", {0, 0, 0}, false, false},
      {"time exceeded, 28-byte quote", ErrorQuoting(11, 0, 0x45, kId, kSeq, 28), true, false},
      {"time exceeded, code 1", ErrorQuoting(11, 1, 0x45, kId, kSeq, 28), true, false},
      {"time exceeded, 27-byte quote", ErrorQuoting(11, 0, 0x45, kId, kSeq, 27), false, false},
      {"time exceeded, foreign id", ErrorQuoting(11, 0, 0x45, kId ^ 0x100, kSeq, 28), false, false},
      {"quoted version not looked at", ErrorQuoting(11, 0, 0x65, kId, kSeq, 28), true, false},
      {"24-byte quoted header", ErrorQuoting(11, 0, 0x46, kId, kSeq, 32), true, false},
      {"24-byte quoted header, cut", ErrorQuoting(11, 0, 0x46, kId, kSeq, 31), false, false},
      // The echo header sits where a 20-byte reading would find it: still not a header.
      {"16-byte quoted header", ErrorQuoting(11, 0, 0x44, kId, kSeq, 40), false, false},
      {"unreachable, code 3", ErrorQuoting(3, 3, 0x45, kId, kSeq, 28), true, true},
      {"unreachable, code 13", ErrorQuoting(3, 13, 0x45, kId, kSeq, 28), true, true},
      {"unreachable, foreign id", ErrorQuoting(3, 3, 0x45, 0, kSeq, 28), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.tracer->FilePendingForTest(kSeq, 2, rig.clock.Now());
    rig.clock.Advance(milliseconds(2));
    rig.Receive(c.msg);
    const HopSnapshot hop = rig.Hop(2);
    EXPECT_EQ(hop.recv, c.recorded ? 1 : 0);
    EXPECT_EQ(hop.last, c.recorded ? 2.0 : 0.0);
    EXPECT_EQ(hop.reached, c.reached);
    const std::vector<Ipv4> responders = {Ipv4{{198, 18, 0, 2}}};
    EXPECT_EQ(hop.addrs, c.recorded ? responders : std::vector<Ipv4>{});
    EXPECT_EQ(rig.tracer->PendingCount(), c.recorded ? 0u : 1u);
    EXPECT_EQ(rig.tracer->MaxActive(), c.reached ? 2 : 5);
    for (int64_t ttl : {1, 3, 4, 5}) EXPECT_EQ(rig.Hop(ttl).recv, 0) << ttl;
  }
}

// Each prefix of a captured router message, in a buffer of its own size so that a sanitizer sees
// any read past it. The numbers are found only once the whole quoted Echo header is there.
TEST(Tracer, EveryTruncationOfARealMessage) {
  struct Case {
    const char* name;
    std::span<const uint8_t> msg;
    size_t needed;  // 8 bytes of ICMP header, the quoted IPv4 header, 8 bytes of quoted probe
    bool reached;
  };
  const Case cases[] = {
      {"time exceeded", packets::kTimeExceeded, 8 + 20 + 8, false},
      {"quoted header with options", packets::kTimeExceededQuotedOptions, 8 + 24 + 8, false},
      {"host unreachable", packets::kDestUnreachable, 8 + 20 + 8, true},
  };
  for (const Case& c : cases) {
    for (size_t n = 0; n <= c.msg.size(); ++n) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n) + " bytes");
      Rig rig;
      rig.tracer->FilePendingForTest(packets::kProbeSeq, 1, rig.clock.Now());
      const std::vector<uint8_t> prefix(c.msg.data(), c.msg.data() + n);
      rig.Receive(prefix);
      const HopSnapshot hop = rig.Hop(1);
      EXPECT_EQ(hop.recv, n >= c.needed ? 1 : 0);
      EXPECT_EQ(hop.reached, n >= c.needed && c.reached);
    }
  }
}

TEST(Tracer, PeerStringHasNoPort) {
  auto peer = [](PeerAddr::Kind kind, Ipv4 ip, uint16_t port, const char* text) {
    PeerAddr p;
    p.kind = kind;
    p.ip = ip;
    p.port = port;
    p.text = text;
    return p;
  };
  EXPECT_EQ(peerString(peer(PeerAddr::Kind::kIp, Ipv4{{198, 18, 0, 9}}, 0, "")).ToString(),
            "198.18.0.9");
  EXPECT_EQ(peerString(peer(PeerAddr::Kind::kIpPort, Ipv4{{198, 18, 0, 10}}, 40001, "")).ToString(),
            "198.18.0.10");
  // A sender that is no address still answers: its reply counts, under 0.0.0.0.
  EXPECT_EQ(peerString(peer(PeerAddr::Kind::kOther, Ipv4{}, 0, "@local")).ToString(), "0.0.0.0");
}

TEST(Tracer, DuplicateReplyIsDroppedOnce) {
  Rig rig;
  const int seq = rig.SendProbe(3);
  rig.clock.Advance(milliseconds(4));
  rig.Receive(EchoReply(kId, seq));
  rig.clock.Advance(milliseconds(4));
  rig.Receive(EchoReply(kId, seq));
  const HopSnapshot hop = rig.Hop(3);
  EXPECT_EQ(hop.sent, 1);
  EXPECT_EQ(hop.recv, 1);
  EXPECT_EQ(hop.last, 4.0);
  EXPECT_EQ(Cells(hop), "R");
}

TEST(Tracer, RoundTripTimeFromElapsedTime) {
  struct Case {
    Duration elapsed;
    double want;
  };
  const Case cases[] = {
      {std::chrono::microseconds(1500), 1.5},
      {seconds(2) + milliseconds(250), 2250.0},
      {seconds(3), 3000.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Rig rig;
    const int seq = rig.SendProbe(1);
    rig.clock.Advance(c.elapsed);
    rig.Receive(EchoReply(kId, seq));
    EXPECT_EQ(rig.Hop(1).last, c.want);
  }
}

// Reply and sweep race for the same probe; whichever comes first under the lock decides.
TEST(Tracer, ReplyAgainstSweep) {
  struct Case {
    const char* name;
    Duration age;
    bool sweepFirst;
    std::string cells;
    double last;
  };
  const Case cases[] = {
      {"age equal to the timeout is not expired", milliseconds(100), true, "R", 100.0},
      {"one nanosecond more is", milliseconds(100) + nanoseconds(1), true, "T", 0.0},
      {"late reply before the sweep counts", milliseconds(150), false, "R", 150.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(5, milliseconds(100));
    const int seq = rig.SendProbe(2);
    rig.clock.Advance(c.age);
    if (c.sweepFirst) rig.tracer->sweep(rig.clock.Now());
    rig.Receive(EchoReply(kId, seq));
    rig.tracer->sweep(rig.clock.Now());
    const HopSnapshot hop = rig.Hop(2);
    EXPECT_EQ(Cells(hop), c.cells);
    EXPECT_EQ(hop.sent, 1);
    EXPECT_EQ(hop.last, c.last);
    EXPECT_EQ(hop.lastTimeout, c.cells == "T");
    EXPECT_EQ(rig.tracer->PendingCount(), 0u);
  }
}

TEST(Tracer, GatherWaitStaysASmallPartOfTheTimeout) {
  EXPECT_EQ(GatherWait(seconds(3)), kGatherWait);
  EXPECT_EQ(GatherWait(milliseconds(160)), milliseconds(10));
  EXPECT_EQ(GatherWait(Duration::zero()), Duration::zero());
  EXPECT_EQ(GatherWait(-seconds(1)), Duration::zero());
}

TEST(Tracer, SweepExpiresEachOldProbeOnItsHop) {
  Rig rig(5, milliseconds(100));
  rig.SendProbe(1);
  rig.SendProbe(1);
  rig.SendProbe(4);
  rig.SendProbe(1);
  rig.clock.Advance(milliseconds(60));
  rig.SendProbe(2);
  rig.clock.Advance(milliseconds(60));
  rig.tracer->sweep(rig.clock.Now());
  EXPECT_EQ(Cells(rig.Hop(1)), "TTT");
  EXPECT_EQ(Cells(rig.Hop(2)), "");
  EXPECT_EQ(Cells(rig.Hop(4)), "T");
  EXPECT_EQ(rig.Hop(1).sent, 3);
  EXPECT_EQ(rig.tracer->PendingCount(), 1u);
}

// The sweeps' ticks fall every 250 ms from the first call; a caller is woken only for the ticks
// that can expire a probe, and each expires what the every-tick sweeps would have.
TEST(Tracer, SweepTicksThatFindNothingAreSkipped) {
  Rig rig(5, seconds(3));
  const SteadyTime t0 = rig.clock.Now();
  const auto at = [&](Duration d) { return rig.tracer->SweepIfDue(t0 + d) - t0; };
  EXPECT_EQ(at(Duration::zero()), milliseconds(3250)) << "empty: the first tick past the timeout";
  rig.clock.Advance(milliseconds(1000));
  rig.SendProbe(1);
  EXPECT_EQ(at(milliseconds(1000)), milliseconds(4250)) << "the first tick past the probe's";
  rig.clock.Advance(milliseconds(300));
  rig.SendProbe(2);
  EXPECT_EQ(at(milliseconds(4200)), milliseconds(4250)) << "the oldest probe decides";
  EXPECT_EQ(rig.tracer->PendingCount(), 2u);
  EXPECT_EQ(at(milliseconds(4250)), milliseconds(4500)) << "the first expired; the second's next";
  EXPECT_EQ(Cells(rig.Hop(1)), "T");
  EXPECT_EQ(Cells(rig.Hop(2)), "");
  // Held up past the tick that expires the second (4500 ms): swept at that tick's instant.
  rig.clock.Advance(milliseconds(2800));  // a probe filed at 4100 ms, not yet expired
  rig.SendProbe(3);
  EXPECT_EQ(at(milliseconds(4900)), milliseconds(7250)) << "swept at 4500; the third is next";
  EXPECT_EQ(Cells(rig.Hop(2)), "T");
  EXPECT_EQ(Cells(rig.Hop(3)), "");
  EXPECT_EQ(rig.tracer->PendingCount(), 1u);
}

TEST(Tracer, ReachedLowersActiveHopsOnly) {
  enum Kind { kEcho, kExceeded, kUnreachable };
  struct Reply {
    int64_t ttl;
    Kind kind;
  };
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    int64_t maxActive;
    std::vector<int64_t> reachedHops;
  };
  const Case cases[] = {
      {"unreachable at 3", {{3, kUnreachable}}, 3, {3}},
      {"echo beyond the end already known", {{7, kUnreachable}, {9, kEcho}}, 7, {7, 9}},
      {"time exceeded never lowers", {{1, kExceeded}, {30, kExceeded}}, 30, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(30);
    std::vector<int> seqOf(31);
    for (int64_t ttl = 1; ttl <= 30; ++ttl) seqOf[ttl] = rig.SendProbe(ttl);
    for (const Reply& r : c.replies) {
      const int seq = seqOf[r.ttl];
      rig.Receive(r.kind == kEcho       ? EchoReply(kId, seq)
                  : r.kind == kExceeded ? TimeExceeded(kId, seq)
                                        : Unreachable(kId, seq));
    }
    EXPECT_EQ(rig.tracer->MaxActive(), c.maxActive);
    for (const Reply& r : c.replies) EXPECT_EQ(rig.Hop(r.ttl).recv, 1) << r.ttl;
    for (int64_t ttl = 1; ttl <= 30; ++ttl) {
      const bool want =
          std::find(c.reachedHops.begin(), c.reachedHops.end(), ttl) != c.reachedHops.end();
      EXPECT_EQ(rig.Hop(ttl).reached, want) << ttl;
    }
  }
}

TEST(Tracer, ProbeIsTheEchoRequestOnTheWire) {
  Rig rig;
  for (int i = 1; i < packets::kProbeSeq; ++i) rig.tracer->nextSeq();
  rig.tracer->sendProbe(4);
  const std::vector<FakeIcmpSocket::Sent> sends = rig.sock->Sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].ttl, 4);
  EXPECT_EQ(sends[0].dst, kTarget);
  // A probe captured off the wire with the same identifier and sequence number.
  EXPECT_EQ(sends[0].bytes,
            std::vector<uint8_t>(packets::kEchoRequest.begin(), packets::kEchoRequest.end()));
}

TEST(Tracer, SequenceWrapsToOneNeverZero) {
  Rig rig;
  for (int i = 0; i < 65534; ++i) rig.tracer->nextSeq();
  EXPECT_EQ(rig.SendProbe(1), 65535);
  EXPECT_EQ(rig.SendProbe(1), 1);
}

TEST(Tracer, FailedSendIsTakenBack) {
  Rig rig;
  const int first = rig.SendProbe(2);
  rig.sock->FailSendsEvery(1);
  rig.tracer->sendProbe(2);  // takes sequence number first + 1 and fails
  EXPECT_EQ(rig.Hop(2).sent, 1);
  EXPECT_EQ(rig.tracer->PendingCount(), 1u);
  rig.Receive(EchoReply(kId, first + 1));  // answers nothing that is pending
  EXPECT_EQ(rig.Hop(2).recv, 0);
  rig.sock->FailSendsEvery(0);
  EXPECT_EQ(rig.SendProbe(2), first + 2);
  EXPECT_EQ(rig.Hop(2).sent, 2);
  rig.clock.Advance(seconds(1));
  rig.tracer->sweep(rig.clock.Now());
  EXPECT_EQ(Cells(rig.Hop(2)), "TT");  // the refused probe is never a timeout
}

// The sweeper may expire a probe while its send is still under way (a timeout shorter than the
// send): that timeout is the probe's outcome, so a failing send then takes nothing back.
TEST(Tracer, FailedSendAfterItsTimeoutKeepsTheTimeout) {
  Rig rig(5, milliseconds(100));
  rig.sock->FailSendsEvery(1);
  rig.sock->OnSend([&rig](std::span<const uint8_t>) {
    rig.clock.Advance(milliseconds(101));
    rig.tracer->sweep(rig.clock.Now());
  });
  rig.tracer->sendProbe(2);
  const HopSnapshot hop = rig.Hop(2);
  EXPECT_EQ(hop.sent, 1);
  EXPECT_EQ(Cells(hop), "T");
  EXPECT_TRUE(hop.lastTimeout);
  EXPECT_EQ(rig.tracer->PendingCount(), 0u);
}

// After 65535 probes the numbers come round again. An entry still pending under the number (an
// old probe never answered nor yet swept) gives way to the new probe, whose answer it now is.
TEST(Tracer, RecurringSequenceNumberReplacesThePendingEntry) {
  Rig rig(5, seconds(3));
  const int seq = rig.SendProbe(1);
  rig.clock.Advance(milliseconds(10));
  for (int i = 0; i < 65534; ++i) rig.tracer->nextSeq();
  ASSERT_EQ(rig.SendProbe(3), seq);
  EXPECT_EQ(rig.tracer->PendingCount(), 1u);
  rig.clock.Advance(milliseconds(5));
  rig.Receive(EchoReply(kId, seq));
  EXPECT_EQ(rig.Hop(3).recv, 1);
  EXPECT_EQ(rig.Hop(3).last, 5.0);  // from the new probe's send, not the old one's
  EXPECT_EQ(rig.Hop(1).recv, 0);
  EXPECT_EQ(rig.Hop(1).sent, 1);
  EXPECT_EQ(rig.tracer->PendingCount(), 0u);
}

// The prober's rounds on the fake clock, each pause seen: "s<ttl>" for a probe sent, the span of
// each pause in ms. `atPause(k)` runs at the k-th pause (from 0), before the clock moves on; the
// rounds stop at pause `pauses`, which is not written.
std::string Rounds(Rig& rig, int pauses, const std::function<void(int)>& atPause) {
  std::string trace;
  size_t seen = 0;
  int k = 0;
  rig.tracer->probeRounds([&](Duration d) {
    const std::vector<FakeIcmpSocket::Sent> sends = rig.sock->Sends();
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
  if (!trace.empty()) trace.pop_back();
  return trace;
}

TEST(Tracer, ProbeRoundsPauseAfterEveryProbeThenWaitTheInterval) {
  struct Case {
    const char* name;
    int64_t maxHops;
    Duration interval;
    int pauses;
    int lowerAt;  // the pause at which the probe of TTL 2 is answered by the target; -1: never
    std::string want;
  };
  const Case cases[] = {
      {"3 ms after each probe, the last included, then the interval", 3, seconds(1), 8, -1,
       "s1 3 s2 3 s3 3 1000 s1 3 s2 3 s3 3 1000 s1"},
      // The round reads the hops in use once: a lowering in its middle shortens the next one.
      {"lowered mid-round", 4, seconds(1), 8, 1, "s1 3 s2 3 s3 3 s4 3 1000 s1 3 s2 3 1000 s1"},
      {"lowered in the interval", 3, seconds(1), 7, 3, "s1 3 s2 3 s3 3 1000 s1 3 s2 3 1000 s1"},
      {"no interval: the next round follows the last pause", 2, Duration::zero(), 4, -1,
       "s1 3 s2 3 s1 3 s2 3 s1"},
      {"a negative interval is none", 2, milliseconds(-5), 3, -1, "s1 3 s2 3 s1 3 s2"},
      {"nothing to send and no interval still pauses", 0, Duration::zero(), 3, -1, "3 3 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.maxHops, seconds(3), c.interval);
    EXPECT_EQ(Rounds(rig, c.pauses,
                     [&](int k) {
                       if (k == c.lowerAt) rig.Receive(EchoReply(kId, 2));  // TTL 2 sent 2nd
                     }),
              c.want);
    EXPECT_EQ(rig.tracer->MaxActive(), c.lowerAt >= 0 ? 2 : c.maxHops);
  }
}

TEST(Tracer, HopNamesComeFromTheResolver) {
  const Ipv4 router{{198, 18, 0, 77}};
  LastingResolver().SetAddr("198.18.0.77", std::vector<std::string>{"r77.example.", "other."});
  Rig rig;
  const int seq = rig.SendProbe(1);
  rig.tracer->handleMessage(TimeExceeded(kId, seq), From(router), rig.clock.Now());
  EXPECT_TRUE(Eventually([&] { return !rig.Hop(1).host.empty(); }));
  EXPECT_EQ(rig.Hop(1).host, "r77.example");
}

// In a first round every hop beyond the target answers with the target's address: one query.
TEST(Tracer, HopsWithOneFirstResponderShareItsLookup) {
  const Ipv4 target{{198, 18, 0, 79}};  // asked for by no other test
  LastingResolver().SetAddr("198.18.0.79", std::vector<std::string>{"t79.example."});
  Rig rig;
  std::vector<int> seqs;
  for (int64_t ttl = 1; ttl <= 5; ++ttl) seqs.push_back(rig.SendProbe(ttl));
  for (int seq : seqs)
    rig.tracer->handleMessage(EchoReply(kId, seq), From(target), rig.clock.Now());
  for (int64_t ttl = 1; ttl <= 5; ++ttl) {
    SCOPED_TRACE(ttl);
    EXPECT_TRUE(Eventually([&] { return !rig.Hop(ttl).host.empty(); }));
    EXPECT_EQ(rig.Hop(ttl).host, "t79.example");
  }
  EXPECT_EQ(LastingResolver().AddrQueries("198.18.0.79"), 1);
}

TEST(NewTracer, ResolvesTheTarget) {
  FakeResolver resolver;
  resolver.SetHost("bad.example", MakeError("Name or service not known"));
  resolver.SetHost("v6only.example", std::vector<std::string>{"2001:db8::1", "fe80::1%eth0"});
  resolver.SetHost("mixed.example", std::vector<std::string>{"2001:db8::1", "not an address",
                                                             "198.18.0.7", "198.18.0.8"});
  resolver.SetHost("mapped.example", std::vector<std::string>{"::ffff:198.18.0.9"});
  struct Case {
    std::string target;
    std::string wantIp;     // empty: an error is expected
    std::string wantError;  // the whole message
    int queries;
  };
  const Case cases[] = {
      {"bad.example", "", "resolve \"bad.example\": Name or service not known", 1},
      {"bad\"na\tme", "", "resolve \"bad\\\"na\\tme\": lookup bad\"na\tme: no such host", 1},
      {"v6only.example", "", "no IPv4 address for v6only.example (IPv6 not yet supported)", 1},
      {"::1", "", "no IPv4 address for ::1 (IPv6 not yet supported)", 0},
      {"mixed.example", "198.18.0.7", "", 1},
      {"mapped.example", "198.18.0.9", "", 1},
      {"198.18.0.5", "198.18.0.5", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const int before = resolver.HostQueries();
    TracerDeps deps;
    KeepOffTheSystem(deps);
    deps.resolver = &resolver;
    Result<std::unique_ptr<Tracer>> t = NewTracer(c.target, 4, seconds(1), seconds(3), deps);
    EXPECT_EQ(resolver.HostQueries() - before, c.queries);
    if (c.wantIp.empty()) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().message, c.wantError);
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.error().message;
    EXPECT_EQ((*t)->targetIP().ToString(), c.wantIp);
    EXPECT_EQ((*t)->target(), c.target);
  }
}

TEST(NewTracer, ResolverErrorStaysTheCause) {
  FakeResolver resolver;
  resolver.SetHost("bad.example", MakeError("Name or service not known"));
  TracerDeps deps;
  KeepOffTheSystem(deps);
  deps.resolver = &resolver;
  Result<std::unique_ptr<Tracer>> t = NewTracer("bad.example", 4, seconds(1), seconds(3), deps);
  ASSERT_FALSE(t.ok());
  ASSERT_NE(t.error().cause, nullptr);
  EXPECT_EQ(t.error().cause->message, "Name or service not known");
}

TEST(NewTracer, BuildsOneHopPerTtl) {
  struct Case {
    int64_t maxHops;
    size_t hops;
  };
  const Case cases[] = {{3, 3}, {0, 0}, {-2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxHops);
    FakeClock clock;
    TracerDeps deps;
    KeepOffTheSystem(deps);
    deps.resolver = &LastingResolver();
    deps.clock = &clock;
    deps.processId = [] { return int64_t{0x7FFF0001}; };
    Result<std::unique_ptr<Tracer>> t =
        NewTracer("198.18.0.5", c.maxHops, seconds(1), seconds(3), deps);
    ASSERT_TRUE(t.ok());
    const Tracer& tr = **t;
    ASSERT_EQ(tr.hops().size(), c.hops);
    for (size_t k = 0; k < c.hops; ++k) EXPECT_EQ(tr.hops()[k]->ttl(), int64_t(k + 1));
    EXPECT_EQ(tr.MaxActive(), int64_t(c.hops));
    EXPECT_EQ(tr.icmpId(), 0x0001);
    EXPECT_EQ(tr.started(), clock.Now());
    EXPECT_EQ(tr.PendingCount(), 0u);
  }
}

// The threaded tests use the real clock: the fake socket waits out read deadlines in real time.
struct Running {
  explicit Running(int64_t maxHops, std::optional<uint16_t> kernelId = std::nullopt)
      : tracer(FakeTracer(maxHops, std::chrono::hours(1), seconds(3), nullptr, &sock, kernelId)) {}
  FakeIcmpSocket* sock = nullptr;
  std::unique_ptr<Tracer> tracer;
};

// A caller that keeps the sweeps' timer: the sweeper thread sleeps while the caller keeps the
// ticks, sweeps in its place only while it is away past a due tick, and stops when it is back.
TEST(TracerThreads, SweeperStandsInOnlyWhileTheTimersKeeperIsAway) {
  Running r(0);  // no probes: only the entries filed here are pending
  ASSERT_TRUE(r.tracer->Start(Tracer::SweepTimer::kCaller).ok());
  const auto fileExpired = [&r](int64_t seq) {
    r.tracer->FilePendingForTest(seq, 1, SystemClock().Now() - std::chrono::hours(1));
  };
  fileExpired(1);
  (void)r.tracer->SweepIfDue(SystemClock().Now());  // the ticks start; the first is 250 ms on
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_EQ(r.tracer->PendingCount(), 1u) << "the keeper was not away: nobody else sweeps";

  r.tracer->SweepKeeperAway(true);
  EXPECT_TRUE(Eventually([&] { return r.tracer->PendingCount() == 0; }));

  r.tracer->SweepKeeperAway(false);
  std::this_thread::sleep_for(milliseconds(100));  // a stand-in sweep under way ends
  fileExpired(2);
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_EQ(r.tracer->PendingCount(), 1u) << "the keeper is back: the stand-in sleeps again";
  (void)r.tracer->SweepIfDue(SystemClock().Now());
  EXPECT_EQ(r.tracer->PendingCount(), 0u) << "the keeper's own call sweeps the due tick";
  r.tracer.reset();  // Stop wakes the sleeping stand-in, or this join would hang
}

// A real alarm that counts how often it is set and cleared.
struct AlarmLog {
  std::atomic<int> sets{0};
  std::atomic<int> clears{0};
};
class CountedAlarm final : public Alarm {
 public:
  CountedAlarm(std::unique_ptr<Alarm> real, std::shared_ptr<AlarmLog> log)
      : real_(std::move(real)), log_(std::move(log)) {}
  void Set(Duration after) override {
    ++log_->sets;
    real_->Set(after);
  }
  void Clear() override {
    ++log_->clears;
    real_->Clear();
  }
  void Wait() override { real_->Wait(); }

 private:
  std::unique_ptr<Alarm> real_;
  std::shared_ptr<AlarmLog> log_;
};

// The keeper's frames go out without touching the stand-in's alarm: it is set when the next
// useful tick moves, and left set.
TEST(TracerThreads, KeepersWritesLeaveTheStandInsAlarmAlone) {
  if (MakeAlarm() == nullptr) PG_CANNOT_RUN("this system gives no alarm");
  auto log = std::make_shared<AlarmLog>();
  FakeIcmpSocket* sock = nullptr;
  TracerDeps deps = FakeTracerDeps(nullptr, &sock);
  deps.makeAlarm = [log]() -> std::unique_ptr<Alarm> {
    return std::make_unique<CountedAlarm>(MakeAlarm(), log);
  };
  // A short timeout: the first useful tick comes soon.
  Result<std::unique_ptr<Tracer>> built =
      NewTracer(kRigTarget.ToString(), 0, std::chrono::hours(1), milliseconds(300), deps);
  ASSERT_TRUE(built.ok());
  Tracer& t = **built;
  ASSERT_TRUE(t.Start(Tracer::SweepTimer::kCaller).ok());
  const SteadyTime next = t.SweepIfDue(SystemClock().Now());
  EXPECT_EQ(log->sets.load(), 1) << "set for the first useful tick";
  for (int frame = 0; frame < 20; ++frame) {
    t.SweepKeeperAway(true);
    t.SweepKeeperAway(false);
    (void)t.SweepIfDue(SystemClock().Now());  // before the tick: it stays where it was
  }
  EXPECT_EQ(log->sets.load(), 1) << "frames that change no tick set nothing";
  EXPECT_EQ(log->clears.load(), 0);
  // At the tick, the next one moves on and the alarm with it.
  std::this_thread::sleep_until(next);
  (void)t.SweepIfDue(SystemClock().Now());
  EXPECT_EQ(log->sets.load(), 2);
}

TEST(TracerThreads, StartErrorNamesTheSocketFailure) {
  TracerDeps deps;
  KeepOffTheSystem(deps);
  deps.resolver = &LastingResolver();
  deps.openSocket = [] { return MakeError("socket: Operation not permitted"); };
  Result<std::unique_ptr<Tracer>> t = NewTracer("198.18.0.5", 3, seconds(1), seconds(3), deps);
  ASSERT_TRUE(t.ok());
  Result<void> started = (*t)->Start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message,
            "cannot open ICMP socket (run as Administrator): socket: Operation not permitted");
  (*t)->Stop();  // nothing runs; only the stop signal is given
  (*t)->Stop();
}

// Threads of this process. Lookup threads of earlier tests may still be ending, so the count
// can only be trusted not to grow without a thread being started.
size_t ThreadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.exists();
  return n;
}

// A socket that notes every use and its own end, which outlive it.
struct SocketLog {
  std::atomic<int> uses{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> destroyed{false};
};
class LoggedSocket final : public IcmpSocket {
 public:
  explicit LoggedSocket(std::shared_ptr<SocketLog> log) : log_(std::move(log)) {}
  ~LoggedSocket() override { log_->destroyed = true; }
  std::optional<uint16_t> KernelIdentifier() const override { return std::nullopt; }
  Result<void> SetTtl(int) override { return use(); }
  Result<void> SendTo(std::span<const uint8_t>, Ipv4) override { return use(); }
  Result<void> SetReadDeadline(SteadyTime) override { return use(); }
  Result<size_t> ReceiveBatch(std::span<ReceiveSlot>) override {
    ++log_->uses;
    std::this_thread::sleep_for(milliseconds(10));
    return Error{"receive: i/o timeout", nullptr, true};
  }
  void Close() override { log_->closed = true; }

 private:
  Result<void> use() {
    ++log_->uses;
    return Ok();
  }
  std::shared_ptr<SocketLog> log_;
};

// The socket opens and the rights go before the target's lookup and before any thread. A failed
// drop fails NewTracer and closes the socket; a resolve error still comes before a socket error,
// which Start reports.
TEST(TracerThreads, PrivilegesGoBeforeTheLookupAndAnyThread) {
  struct Case {
    const char* name;
    bool socketOpens;
    Result<void> drop;
    const char* target;
    std::string wantBuildError;  // empty: NewTracer succeeds
    std::string wantStartError;  // empty: Start succeeds
  };
  const Case cases[] = {
      {"drop fails", true, MakeError("capset: Operation not permitted"), "198.18.0.5",
       "cannot drop privileges: capset: Operation not permitted", ""},
      {"drop fails, no socket", false, MakeError("capset: Operation not permitted"), "198.18.0.5",
       "cannot drop privileges: capset: Operation not permitted", ""},
      {"resolve error wins over socket error", false, Ok(), "bad.example",
       "resolve \"bad.example\": Name or service not known", ""},
      {"no socket", false, Ok(), "named.example", "",
       "cannot open ICMP socket (run as Administrator): socket: Operation not permitted"},
      {"all well", true, Ok(), "named.example", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResolver resolver;
    resolver.SetHost("bad.example", MakeError("Name or service not known"));
    resolver.SetHost("named.example", std::vector<std::string>{"198.18.0.5"});
    auto log = std::make_shared<SocketLog>();
    int drops = 0;
    bool socketOpenAtDrop = false;
    int queriesAtDrop = -1;
    size_t threadsAtDrop = 0;
    int usesAtDrop = -1;
    TracerDeps deps;
    deps.resolver = &resolver;
    deps.openSocket = [log, &c]() -> Result<std::unique_ptr<IcmpSocket>> {
      if (!c.socketOpens) return MakeError("socket: Operation not permitted");
      return std::unique_ptr<IcmpSocket>(std::make_unique<LoggedSocket>(log));
    };
    deps.dropPrivileges = [&]() -> Result<void> {
      ++drops;
      socketOpenAtDrop = c.socketOpens && !log->destroyed && !log->closed;
      queriesAtDrop = resolver.HostQueries();
      threadsAtDrop = ThreadCount();
      usesAtDrop = log->uses;
      return c.drop;
    };
    const size_t threadsBefore = ThreadCount();
    Result<std::unique_ptr<Tracer>> t = NewTracer(c.target, 3, seconds(1), seconds(3), deps);
    EXPECT_EQ(drops, 1);
    EXPECT_EQ(socketOpenAtDrop, c.socketOpens);
    EXPECT_EQ(queriesAtDrop, 0) << "the target was looked up before the drop";
    EXPECT_LE(threadsAtDrop, threadsBefore);
    EXPECT_EQ(usesAtDrop, 0) << "the socket was used before the drop";
    if (!c.wantBuildError.empty()) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().message, c.wantBuildError);
      if (c.socketOpens) {
        EXPECT_TRUE(log->closed && log->destroyed);
      }
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.error().message;
    Result<void> started = (*t)->Start();
    if (!c.wantStartError.empty()) {
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error().message, c.wantStartError);
      std::this_thread::sleep_for(milliseconds(50));  // a thread, had one started, would show
      EXPECT_LE(ThreadCount(), threadsBefore);
    } else {
      ASSERT_TRUE(started.ok()) << started.error().message;
      EXPECT_TRUE(Eventually([&] { return log->uses > 0; })) << "the threads never started";
    }
    (*t)->Stop();
    t->reset();  // joins whatever runs
  }
}

TEST(TracerThreads, FirstRoundSendsEachTtlInOrder) {
  Running r(3);
  ASSERT_TRUE(r.tracer->Start().ok());
  ASSERT_TRUE(r.sock->WaitForSends(3, seconds(10)));
  const std::vector<FakeIcmpSocket::Sent> sends = r.sock->Sends();
  std::vector<int> ttls, seqs;
  for (const FakeIcmpSocket::Sent& s : sends) {
    ttls.push_back(s.ttl);
    seqs.push_back(At16(s.bytes, 6));
    EXPECT_EQ(s.dst, (Ipv4{{198, 18, 1, 1}}));
    EXPECT_EQ(At16(s.bytes, 4), kId);
  }
  // The interval is an hour; that the prober waits it is checked on the fake clock above.
  EXPECT_THAT(ttls, ElementsAre(1, 2, 3));
  EXPECT_THAT(seqs, ElementsAre(1, 2, 3));

  // The receive thread matches what the socket hands it. It records the reply before it lowers
  // the hops in use, so the wait is for the lowering, the last step.
  r.sock->Deliver(EchoReply(kId, 2), From(Ipv4{{198, 18, 1, 1}}));
  EXPECT_TRUE(Eventually([&] { return r.tracer->MaxActive() == 2; }));
  EXPECT_EQ(r.tracer->hops()[1]->Snapshot().recv, 1);

  r.tracer->Stop();
  r.tracer->Stop();
  EXPECT_TRUE(r.sock->Closed());
  r.tracer.reset();  // joins all three threads
}

TEST(TracerThreads, DatagramSocketIdentifierMarksProbes) {
  Running r(2, uint16_t{0xBEEF});
  ASSERT_TRUE(r.tracer->Start().ok());
  EXPECT_EQ(r.tracer->icmpId(), 0xBEEF);
  ASSERT_TRUE(r.sock->WaitForSends(1, seconds(10)));
  const std::vector<uint8_t> probe = r.sock->Sends()[0].bytes;
  EXPECT_EQ(probe[4], 0xBE);
  EXPECT_EQ(probe[5], 0xEF);
  // The process number no longer marks our probes: these two come from elsewhere.
  const Ipv4 stranger{{198, 18, 0, 66}};
  r.sock->Deliver(EchoReply(kId, 1), From(stranger));
  r.sock->Deliver(TimeExceeded(kId, 1), From(stranger));
  r.sock->Deliver(ErrorQuoting(11, 0, 0x45, 0xBEEF, 1, 28), From(kRouter));
  EXPECT_TRUE(Eventually([&] { return r.tracer->hops()[0]->Snapshot().recv != 0; }));
  const HopSnapshot hop = r.tracer->hops()[0]->Snapshot();
  EXPECT_EQ(hop.recv, 1);
  EXPECT_THAT(hop.addrs, ElementsAre(Ipv4{{198, 18, 0, 2}}));
  EXPECT_FALSE(hop.reached);
}

}  // namespace
}  // namespace pathgauge

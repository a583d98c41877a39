// The three tracer threads at full speed against a fake network that answers late, twice, not at
// all or with strangers' messages, while more sweeps and display-like reads run beside them. In
// the end every probe must have exactly one outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "testing/bytes.h"
#include "testing/eventually.h"
#include "testing/fake_icmp_socket.h"
#include "testing/fake_resolver.h"
#include "testing/replies.h"
#include "tracer/tracer.h"

namespace pathgauge {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int64_t kHops = 30;
constexpr int64_t kEndTtl = 20;  // the target answers from here on, so 20 hops stay in use
constexpr int64_t kRounds = 20;  // under the history length, so every timeout stays visible
const Ipv4 kTarget{{198, 18, 1, 1}};

// What a network would send back for one probe: an Echo Reply from the target, or a Time
// Exceeded from router `ttl` quoting the probe.
std::pair<std::vector<uint8_t>, PeerAddr> AnswerTo(const FakeIcmpSocket::Sent& probe, int id) {
  const int seq = At16(probe.bytes, 6);
  if (probe.ttl >= kEndTtl)
    return {EchoReply(id, seq), PeerAddr{PeerAddr::Kind::kIp, kTarget, 0, ""}};
  std::vector<uint8_t> msg = TimeExceeded(id, seq);
  const Ipv4 router{{198, 18, 0, static_cast<uint8_t>(probe.ttl)}};
  return {msg, PeerAddr{PeerAddr::Kind::kIpPort, router, 1234, ""}};
}

TEST(TracerStress, EveryProbeHasExactlyOneOutcome) {
  FakeIcmpSocket* sock = nullptr;
  TracerDeps deps;
  deps.resolver = &LastingResolver();
  deps.processId = [] { return int64_t{4242}; };
  deps.dropPrivileges = [] { return Ok(); };  // the real one would drop this test's own rights
  deps.openSocket = [&sock]() -> Result<std::unique_ptr<IcmpSocket>> {
    auto s = std::make_unique<FakeIcmpSocket>();
    s->FailSendsEvery(13);
    sock = s.get();
    return std::unique_ptr<IcmpSocket>(std::move(s));
  };
  // The timeout is close to the reply delays, so replies race their sweeps.
  Result<std::unique_ptr<Tracer>> made =
      NewTracer(kTarget.ToString(), kHops, milliseconds(1), milliseconds(2), deps);
  ASSERT_TRUE(made.ok());
  Tracer& tracer = **made;
  ASSERT_TRUE(tracer.Start().ok());

  std::atomic<bool> done{false};
  std::atomic<int> badSnapshots{0};
  std::vector<std::thread> helpers;

  // Two responders, each for half of the sequence numbers.
  helpers.reserve(4);  // the two responders, a sweeper and a reader
  for (int part = 0; part < 2; ++part) {
    helpers.emplace_back([&, part] {
      std::mt19937 rng(part + 1);
      std::vector<std::pair<steady_clock::time_point, std::pair<std::vector<uint8_t>, PeerAddr>>>
          due;
      size_t seen = 0;
      while (!done.load()) {
        const std::vector<FakeIcmpSocket::Sent> sends = sock->Sends();
        for (; seen < sends.size(); ++seen) {
          const FakeIcmpSocket::Sent& p = sends[seen];
          if ((p.bytes[7] & 1) != part) continue;
          const int roll = static_cast<int>(rng() % 100);
          const auto at = steady_clock::now() + std::chrono::microseconds(rng() % 4000);
          if (roll < 10) continue;  // lost: left to time out
          due.emplace_back(at, AnswerTo(p, 4242));
          if (roll < 30) due.emplace_back(at + milliseconds(1), AnswerTo(p, 4242));  // twice
          if (roll < 45) due.emplace_back(at, AnswerTo(p, 4243));  // somebody else's probe
          if (roll < 50)
            due.emplace_back(
                at, std::pair{std::vector<uint8_t>{11, 0}, PeerAddr{}});  // too short to parse
        }
        const auto now = steady_clock::now();
        for (auto it = due.begin(); it != due.end();) {
          if (it->first <= now) {
            sock->Deliver(it->second.first, it->second.second);
            it = due.erase(it);
          } else {
            ++it;
          }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  // Sweeps beside the tracer's own, which come only every 250 ms.
  helpers.emplace_back([&] {
    while (!done.load()) {
      tracer.sweep(SystemClock().Now());
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  // Reads as the display makes them.
  helpers.emplace_back([&] {
    while (!done.load()) {
      const int64_t shown = tracer.MaxActive();
      for (int64_t k = 0; k < shown; ++k) {
        const HopSnapshot s = tracer.hops()[k]->Snapshot();
        if (s.recv > s.sent || s.history.size() > kHistoryLen) badSnapshots.fetch_add(1);
      }
      std::this_thread::sleep_for(milliseconds(2));
    }
  });

  (void)Eventually([&] { return tracer.hops()[0]->Snapshot().sent >= kRounds; },
                   std::chrono::seconds(30));
  tracer.Stop();
  tracer.Join();
  done.store(true);
  for (std::thread& t : helpers) t.join();

  // No thread runs now: what is still pending expires here, so every probe counted as sent must
  // show as exactly one reply or one timeout.
  tracer.sweep(SystemClock().Now() + std::chrono::hours(1));
  EXPECT_EQ(tracer.PendingCount(), 0u);
  EXPECT_EQ(badSnapshots.load(), 0);
  EXPECT_EQ(tracer.MaxActive(), kEndTtl);
  int64_t replies = 0, timeouts = 0;
  for (int64_t ttl = 1; ttl <= kHops; ++ttl) {
    SCOPED_TRACE(ttl);
    const HopSnapshot s = tracer.hops()[ttl - 1]->Snapshot();
    ASSERT_LT(s.history.size(), size_t{kHistoryLen});  // else cells were overwritten
    int64_t r = 0, t = 0;
    for (const HistEntry& e : s.history) (e.timedOut ? t : r) += 1;
    EXPECT_EQ(s.recv, r);
    EXPECT_EQ(s.sent, r + t);
    replies += r;
    timeouts += t;
  }
  // Both outcomes must have happened, or the race was never run.
  EXPECT_GT(replies, 0);
  EXPECT_GT(timeouts, 0);
}

}  // namespace
}  // namespace pathgauge

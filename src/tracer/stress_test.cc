// The three parts at full speed on one table against a fake network that answers late, twice,
// not at all or for strangers' probes, and refuses some sends, while a second sweeper and
// display-like reads run beside them. In the end every probe counted as sent has exactly one
// outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "testing/eventually.h"
#include "testing/fake_probe_socket.h"
#include "testing/tracer_rig.h"
#include "tracer/prober.h"
#include "tracer/receiver.h"
#include "tracer/sweeper.h"

namespace pathgauge {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int64_t kHops = 30;
constexpr int64_t kEndTtl = 20;  // the target answers from here on, so 20 hops stay in use
constexpr int64_t kRounds = 20;  // under the history length, so every timeout stays visible

// What a network would send back for one probe: an Echo Reply from the target, or a Time
// Exceeded from router `ttl`.
Answer AnswerFor(const FakeProbeSocket::Sent& probe, uint16_t seq) {
  if (probe.ttl >= kEndTtl)
    return AnswerTo(seq, AnswerKind::kEchoReply, milliseconds(1), kRigTarget);
  return AnswerTo(seq, AnswerKind::kTimeExceeded, milliseconds(1),
                  Ipv4{{198, 18, 0, static_cast<uint8_t>(probe.ttl)}});
}

TEST(TracerStress, EveryProbeHasExactlyOneOutcome) {
  // The timeout is close to the answers' delays, so answers race their sweeps.
  const Duration timeout = milliseconds(2);
  std::vector<std::shared_ptr<Hop>> hops;
  for (int64_t ttl = 1; ttl <= kHops; ++ttl) hops.push_back(Hop::Create(ttl, nullptr));
  ProbeTable table(kHops);
  FakeProbeSocket sock;
  sock.FailSendsEvery(13);
  Sweeper sweeper(table, hops, timeout, SystemClock());
  Receiver receiver(sock, table, hops, SystemClock(), timeout);
  Prober prober(sock, table, hops, kRigTarget, milliseconds(1), SystemClock());

  std::atomic<bool> done{false};
  std::atomic<int> badSnapshots{0};
  std::vector<std::jthread> threads;
  threads.emplace_back([&] { sweeper.Run(); });
  threads.emplace_back([&] { receiver.Run(); });
  threads.emplace_back([&] { prober.Run(); });
  // Two responders, each for half of the sequence numbers.
  for (int part = 0; part < 2; ++part) {
    threads.emplace_back([&, part] {
      std::mt19937 rng(part + 1);
      std::vector<std::pair<steady_clock::time_point, Answer>> due;
      size_t seen = 0;
      while (!done.load()) {
        const std::vector<FakeProbeSocket::Sent> sends = sock.Sends();
        for (; seen < sends.size(); ++seen) {
          const FakeProbeSocket::Sent& p = sends[seen];
          if ((p.seq & 1) != part) continue;
          const int roll = static_cast<int>(rng() % 100);
          const auto at = steady_clock::now() + std::chrono::microseconds(rng() % 4000);
          if (roll < 10) continue;  // lost: left to time out
          due.emplace_back(at, AnswerFor(p, p.seq));
          if (roll < 30) due.emplace_back(at + milliseconds(1), AnswerFor(p, p.seq));  // twice
          if (roll < 45) due.emplace_back(at, AnswerFor(p, static_cast<uint16_t>(p.seq + 40000)));
        }
        const auto now = steady_clock::now();
        std::vector<Answer> ready;
        for (auto it = due.begin(); it != due.end();) {
          if (it->first <= now) {
            ready.push_back(it->second);
            it = due.erase(it);
          } else {
            ++it;
          }
        }
        if (!ready.empty()) sock.Queue(ready);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  // A second sweeper's steps beside the first, which wakes only at its ticks.
  threads.emplace_back([&] {
    Sweeper beside(table, hops, timeout, SystemClock());
    while (!done.load()) {
      (void)beside.SweepDue(SystemClock().Now());
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  // Reads as the display makes them.
  threads.emplace_back([&] {
    while (!done.load()) {
      const int64_t shown = table.maxActive();
      for (int64_t k = 0; k < shown; ++k) {
        const HopSnapshot s = hops[static_cast<size_t>(k)]->Snapshot();
        if (s.recv > s.sent || s.history.size() > kHistoryLen) badSnapshots.fetch_add(1);
      }
      std::this_thread::sleep_for(milliseconds(2));
    }
  });

  (void)Eventually([&] { return hops[0]->Snapshot().sent >= kRounds; }, std::chrono::seconds(30));
  prober.Stop();
  sweeper.Stop();
  receiver.Stop();
  done.store(true);
  for (std::jthread& t : threads) t.join();

  // No thread runs now: what is still pending expires here, so every probe counted as sent must
  // show as exactly one reply or one timeout.
  Sweeper last(table, hops, timeout, SystemClock());
  SteadyTime at = SystemClock().Now();
  while (table.OldestFiling()) at = last.SweepDue(at + std::chrono::hours(1));
  EXPECT_EQ(table.OldestFiling(), std::nullopt);
  EXPECT_EQ(badSnapshots.load(), 0);
  EXPECT_EQ(table.maxActive(), kEndTtl);
  int64_t replies = 0, timeouts = 0;
  for (int64_t ttl = 1; ttl <= kHops; ++ttl) {
    SCOPED_TRACE(ttl);
    const HopSnapshot s = hops[static_cast<size_t>(ttl - 1)]->Snapshot();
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

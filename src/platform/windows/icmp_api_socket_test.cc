// The ICMP helper API for real, to 127.0.0.1 only.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/probe_socket.h"
#include "testing/cannot_run.h"

namespace pathgauge {
namespace {

using std::chrono::milliseconds;

const Ipv4 kLoopback{{127, 0, 0, 1}};

SteadyTime in(milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

TEST(IcmpApiSocket, AnswerCarriesOurSequenceAndItsTime) {
  Result<std::unique_ptr<ProbeSocket>> opened = OpenProbeSocket({});
  if (!opened.ok()) PG_CANNOT_RUN("no ICMP helper API: " + opened.error().message);
  ProbeSocket& s = **opened;
  for (uint16_t seq : {7, 8}) {
    SCOPED_TRACE(seq);
    const SteadyTime before = std::chrono::steady_clock::now();
    Result<void> sent = s.Send(kLoopback, seq, 64);
    if (!sent.ok()) PG_CANNOT_RUN("cannot send to 127.0.0.1: " + sent.error().message);
    Answer a;
    Result<size_t> got = s.Read(std::span(&a, 1), in(milliseconds(3000)), {});
    const Duration elapsed = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(a.seq, seq);
    EXPECT_EQ(a.kind, AnswerKind::kEchoReply);
    EXPECT_EQ(a.from, kLoopback);
    ASSERT_TRUE(a.rtt);
    EXPECT_GE(*a.rtt, Duration::zero());
    EXPECT_LE(*a.rtt, elapsed);
  }
}

TEST(IcmpApiSocket, DeadlineAndClose) {
  Result<std::unique_ptr<ProbeSocket>> opened = OpenProbeSocket({});
  if (!opened.ok()) PG_CANNOT_RUN("no ICMP helper API: " + opened.error().message);
  ProbeSocket& s = **opened;
  Answer a;
  Result<size_t> idle = s.Read(std::span(&a, 1), in(milliseconds(20)), {});
  ASSERT_FALSE(idle.ok());
  EXPECT_TRUE(IsTimeout(idle.error()));

  // Close wakes a read that waits, with an error that is no timeout.
  std::thread closer([&] {
    std::this_thread::sleep_for(milliseconds(50));
    s.Close();
  });
  const SteadyTime start = std::chrono::steady_clock::now();
  Result<size_t> closed = s.Read(std::span(&a, 1), in(milliseconds(10000)), {});
  closer.join();
  ASSERT_FALSE(closed.ok());
  EXPECT_FALSE(IsTimeout(closed.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
  EXPECT_FALSE(s.Send(kLoopback, 2, 64).ok());
  s.Close();  // again: nothing
}

// More probes in flight than one thread can wait for (63): every one is answered, once.
TEST(IcmpApiSocket, BurstBeyondOneWaiter) {
  Result<std::unique_ptr<ProbeSocket>> opened = OpenProbeSocket({});
  if (!opened.ok()) PG_CANNOT_RUN("no ICMP helper API: " + opened.error().message);
  ProbeSocket& s = **opened;
  constexpr uint16_t kProbes = 200;
  for (uint16_t seq = 1; seq <= kProbes; ++seq) {
    Result<void> sent = s.Send(kLoopback, seq, 64);
    if (!sent.ok()) PG_CANNOT_RUN("cannot send to 127.0.0.1: " + sent.error().message);
  }
  const SteadyTime deadline = in(milliseconds(5000));
  std::vector<int> answers(kProbes + 1, 0);
  std::vector<Answer> out(8);
  for (int got = 0; got < kProbes;) {
    Result<size_t> n = s.Read(out, deadline, milliseconds(1));
    ASSERT_TRUE(n.ok()) << "after " << got << " answers: " << n.error().message;
    for (size_t i = 0; i < *n; ++i) {
      ASSERT_EQ(out[i].kind, AnswerKind::kEchoReply);
      ASSERT_GE(out[i].seq, 1);
      ASSERT_LE(out[i].seq, kProbes);
      ++answers[out[i].seq];
      ++got;
    }
  }
  for (uint16_t seq = 1; seq <= kProbes; ++seq) EXPECT_EQ(answers[seq], 1) << seq;
}

// A socket destroyed with its probes still out must wait for the API to let go of their
// buffers, whether the answer comes meanwhile or not.
TEST(IcmpApiSocket, DestroyedWithProbesInFlight) {
  for (int i = 0; i < 20; ++i) {
    Result<std::unique_ptr<ProbeSocket>> opened = OpenProbeSocket({});
    if (!opened.ok()) PG_CANNOT_RUN("no ICMP helper API: " + opened.error().message);
    for (uint16_t seq = 1; seq <= 5; ++seq) {
      Result<void> sent = (*opened)->Send(kLoopback, seq, 64);
      if (!sent.ok()) PG_CANNOT_RUN("cannot send to 127.0.0.1: " + sent.error().message);
    }
    const SteadyTime start = std::chrono::steady_clock::now();
    opened->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
  }
}

}  // namespace
}  // namespace pathgauge

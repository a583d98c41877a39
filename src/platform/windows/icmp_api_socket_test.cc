// The ICMP helper API for real, to 127.0.0.1 only.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/icmp_message.h"
#include "platform/icmp_socket.h"
#include "testing/cannot_run.h"

namespace pathgauge {
namespace {

using std::chrono::milliseconds;

const Ipv4 kLoopback{{127, 0, 0, 1}};

// The identifier is fixed and only the sequence number varies, so that number alone tells the
// answers apart.
std::vector<uint8_t> echoRequest(uint16_t seq) {
  const uint8_t data[] = {'p', 'a', 't', 'h', 'g', 'a', 'u', 'g', 'e'};
  return *EncodeEcho(kIcmpEchoRequest, 0x4242, seq, data);
}

TEST(IcmpApiSocket, AnswerCarriesOurNumbersAndStampsThatOrder) {
  Result<std::unique_ptr<IcmpSocket>> opened = OpenIcmpSocket();
  if (!opened.ok()) PG_CANNOT_RUN("no ICMP helper API: " + opened.error().message);
  IcmpSocket& s = **opened;
  EXPECT_FALSE(s.KernelIdentifier()) << "the API's own identifier never reaches us";
  ASSERT_TRUE(s.SetTtl(64).ok());
  // The deadline is a point in time and is set once, so both rounds share the same three seconds.
  ASSERT_TRUE(s.SetReadDeadline(std::chrono::steady_clock::now() + milliseconds(3000)).ok());

  for (uint16_t seq : {7, 8}) {
    SCOPED_TRACE(seq);
    const SteadyTime before = std::chrono::steady_clock::now();
    Result<void> sent = s.SendTo(echoRequest(seq), kLoopback);
    if (!sent.ok()) PG_CANNOT_RUN("cannot send to 127.0.0.1: " + sent.error().message);
    const SteadyTime after = std::chrono::steady_clock::now();
    std::optional<SteadyTime> at = s.SentAt();
    ASSERT_TRUE(at);
    // SentAt() is a performance counter reading converted to the steady clock, so these bounds
    // also check that conversion against steady_clock itself.
    EXPECT_LE(before, *at);
    EXPECT_LE(*at, after);

    std::vector<uint8_t> buf(1500);
    Result<Received> got = s.Receive(buf);
    const SteadyTime now = std::chrono::steady_clock::now();
    ASSERT_TRUE(got.ok()) << got.error().message;
    Result<IcmpMessage> m = ParseIcmp(std::span(buf).first(got->size));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->type, kIcmpEchoReply);
    // The API never saw this identifier: SendTo() passes on only the data after the 8-byte header,
    // and the number comes back from the request kept with the probe.
    EXPECT_EQ(m->id, 0x4242);
    EXPECT_EQ(m->seq, seq);
    EXPECT_EQ(got->from.ip, kLoopback);
    EXPECT_EQ(got->from.kind, PeerAddr::Kind::kIp);
    // On this socket the time is the counter reading taken when the completion was seen, by a
    // waiting thread or by SendTo() itself, so it must lie between the send and now.
    ASSERT_TRUE(got->kernelTime);
    EXPECT_LE(*at, *got->kernelTime);
    EXPECT_LE(*got->kernelTime, now);
  }
}

// The steps share one socket and their order matters: Close() is final, so the deadline and the
// refused sends are tried before it.
TEST(IcmpApiSocket, DeadlineCloseAndWhatCannotBeSent) {
  Result<std::unique_ptr<IcmpSocket>> opened = OpenIcmpSocket();
  if (!opened.ok()) PG_CANNOT_RUN("no ICMP helper API: " + opened.error().message);
  IcmpSocket& s = **opened;
  std::vector<uint8_t> buf(1500);

  ASSERT_TRUE(s.SetReadDeadline(std::chrono::steady_clock::now() + milliseconds(20)).ok());
  // Nothing has been sent, so no completion can end this wait before the deadline does.
  Result<Received> idle = s.Receive(buf);
  ASSERT_FALSE(idle.ok());
  EXPECT_TRUE(IsTimeout(idle.error()));

  // Only our own Echo Request can go: the API writes the header itself.
  std::vector<uint8_t> reply = echoRequest(1);
  reply[0] = kIcmpEchoReply;
  EXPECT_FALSE(s.SendTo(reply, kLoopback).ok());
  const std::vector<uint8_t> request = echoRequest(1);
  // Six bytes are less than the 8-byte Echo header.
  EXPECT_FALSE(s.SendTo(std::span(request).first(6), kLoopback).ok());
  EXPECT_FALSE(s.SetTtl(0).ok());
  EXPECT_FALSE(s.SetTtl(256).ok());

  // Close wakes a receive that waits, with an error that is no timeout.
  ASSERT_TRUE(s.SetReadDeadline(std::chrono::steady_clock::now() + milliseconds(10000)).ok());
  // Closes 50 ms in, while the deadline is 10 s away. A receive that Close() failed to wake would
  // overrun the 5 s bound below.
  std::thread closer([&] {
    std::this_thread::sleep_for(milliseconds(50));
    s.Close();
  });
  const SteadyTime start = std::chrono::steady_clock::now();
  Result<Received> closed = s.Receive(buf);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  closer.join();
  ASSERT_FALSE(closed.ok());
  EXPECT_FALSE(IsTimeout(closed.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
  EXPECT_FALSE(s.SendTo(echoRequest(2), kLoopback).ok());
  s.Close();  // again: nothing
}

// More probes in flight than one thread can wait for (63): every one is answered, once.
TEST(IcmpApiSocket, BurstBeyondOneWaiter) {
  Result<std::unique_ptr<IcmpSocket>> opened = OpenIcmpSocket();
  if (!opened.ok()) PG_CANNOT_RUN("no ICMP helper API: " + opened.error().message);
  IcmpSocket& s = **opened;
  // If none completes meanwhile, 200 probes need four waiters, as three hold 3 * 63 = 189. It
  // stays well under the socket's limit of 1024 in flight.
  constexpr uint16_t kProbes = 200;
  for (uint16_t seq = 1; seq <= kProbes; ++seq) {
    Result<void> sent = s.SendTo(echoRequest(seq), kLoopback);
    if (!sent.ok()) PG_CANNOT_RUN("cannot send to 127.0.0.1: " + sent.error().message);
  }
  ASSERT_TRUE(s.SetReadDeadline(std::chrono::steady_clock::now() + milliseconds(5000)).ok());
  // Indexed by sequence number; entry 0 stays unused because the numbers start at 1.
  std::vector<int> answers(kProbes + 1, 0);
  std::vector<std::vector<uint8_t>> bufs(8, std::vector<uint8_t>(1500));
  for (int got = 0; got < kProbes;) {
    // The slots are new each round but point at the same eight buffers, so a batch has to be
    // examined before the next call overwrites it.
    std::vector<ReceiveSlot> slots;
    for (auto& b : bufs) slots.push_back(ReceiveSlot{b, {}});
    Result<size_t> n = s.ReceiveBatch(slots);
    ASSERT_TRUE(n.ok()) << "after " << got << " answers: " << n.error().message;
    for (size_t i = 0; i < *n; ++i) {
      Result<IcmpMessage> m = ParseIcmp(slots[i].buf.first(slots[i].got.size));
      ASSERT_TRUE(m.ok());
      ASSERT_EQ(m->type, kIcmpEchoReply);
      // These two bounds must hold before the number is used as an index into `answers`.
      ASSERT_GE(m->seq, 1);
      ASSERT_LE(m->seq, kProbes);
      ++answers[m->seq];
      ++got;
    }
  }
  // The loop above counts answers only in total, so a duplicate could hide a missing one; the
  // count for each number tells them apart.
  for (uint16_t seq = 1; seq <= kProbes; ++seq) EXPECT_EQ(answers[seq], 1) << seq;
}

// A socket destroyed with its probes still out must wait for the API to let go of their
// buffers, whether the answer comes meanwhile or not.
TEST(IcmpApiSocket, DestroyedWithProbesInFlight) {
  // Repeated because the moment of the answer varies against the teardown: a probe may be already
  // queued or still with the API.
  for (int i = 0; i < 20; ++i) {
    Result<std::unique_ptr<IcmpSocket>> opened = OpenIcmpSocket();
    if (!opened.ok()) PG_CANNOT_RUN("no ICMP helper API: " + opened.error().message);
    for (uint16_t seq = 1; seq <= 5; ++seq) {
      Result<void> sent = (*opened)->SendTo(echoRequest(seq), kLoopback);
      if (!sent.ok()) PG_CANNOT_RUN("cannot send to 127.0.0.1: " + sent.error().message);
    }
    const SteadyTime start = std::chrono::steady_clock::now();
    // Nothing was received, so the destructor has to wait for the outstanding probes, join the
    // waiters and free the queued completions. Its wait is capped at 3000 + 1000 + 1000 = 5000 ms,
    // so a teardown that used it up would fail the check below.
    opened->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
  }
}

}  // namespace
}  // namespace pathgauge

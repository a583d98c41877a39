// The parts of a socket without a network: the filter program run by the kernel on made-up
// datagrams (attached to one end of a Unix datagram socket pair, it sees each datagram from its
// first byte, as a raw ICMP socket sees an IPv4 datagram from its header on), and the waits of a
// socket's sender, on pipes. No privileges needed.
#include "platform/linux/socket_parts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <future>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/icmp_message.h"
#include "platform/linux/unique_fd.h"
#include "testing/packets.h"

namespace pathgauge {
namespace {

using std::chrono::milliseconds;

using Bytes = std::vector<uint8_t>;

template <typename C>
Bytes Of(const C& c) {
  return Bytes(c.begin(), c.end());
}

// `b` with byte `at` set to `v`.
Bytes With(Bytes b, size_t at, uint8_t v) {
  b.at(at) = v;
  return b;
}

// `ip` with four bytes of options (no-operations) added to its header.
Bytes WithOptions(Bytes ip) {
  ip.insert(ip.begin() + 20, {1, 1, 1, 1});
  ip[0] = 0x46;
  return ip;
}

TEST(IdentifierFilter, KeepsOnlyAnswersCarryingTheIdentifier) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  const UniqueFd in(pair[0]), out(pair[1]);
  ASSERT_TRUE(AttachFilter(in.get(), IdentifierFilter(packets::kProbeId)).ok());

  const Bytes reply = Of(packets::kEchoReplyIp);
  const Bytes te = Of(packets::kTimeExceededIp);
  // Offsets in the IPv4 datagrams: the reply's identifier at 24, the quoted identifier of an
  // error at 20 + 8 + (quoted header length) + 4.
  struct Case {
    const char* name;
    Bytes datagram;
    bool kept;
  };
  const Case cases[] = {
      {"echo reply, our identifier", reply, true},
      {"echo reply, another identifier", With(reply, 25, 0x3a), false},
      {"time exceeded quoting ours", te, true},
      {"destination unreachable quoting ours", Of(packets::kDestUnreachableIp), true},
      {"time exceeded, quoted header with options", Of(packets::kTimeExceededQuotedOptionsIp),
       true},
      {"time exceeded quoting another identifier", With(te, 53, 0x3a), false},
      {"our own echo request", With(reply, 20, 8), false},
      {"another type quoting ours (redirect)", With(te, 20, 5), false},
      {"time exceeded cut before the quoted identifier", Bytes(te.begin(), te.begin() + 53), false},
      {"echo reply behind a header with options", WithOptions(reply), true},
  };
  // A reply of ours with another sequence number follows each case: it passes, so every case
  // reads what it sent and then the marker, or the marker alone.
  const Bytes marker = With(reply, 27, 0x7f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Bytes* d : {&c.datagram, &marker}) {
      ASSERT_EQ(send(out.get(), d->data(), d->size(), 0), static_cast<ssize_t>(d->size()));
    }
    // The socket's own decoding takes the same for an answer.
    Result<std::span<const uint8_t>> icmp = StripIpv4Header(c.datagram);
    EXPECT_EQ(icmp.ok() && ParseAnswer(*icmp, packets::kProbeId, Ipv4{}).has_value(), c.kept);
    uint8_t buf[256];
    const ssize_t first = recv(in.get(), buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(first, 0);
    if (c.kept) {
      EXPECT_EQ(Bytes(buf, buf + first), c.datagram) << "dropped";
      const ssize_t second = recv(in.get(), buf, sizeof buf, MSG_DONTWAIT);
      ASSERT_GT(second, 0);
      EXPECT_EQ(Bytes(buf, buf + second), marker);
    } else {
      EXPECT_EQ(Bytes(buf, buf + first), marker) << "kept";
    }
    EXPECT_LT(recv(in.get(), buf, sizeof buf, MSG_DONTWAIT), 0) << "left over";
  }
}

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    in = UniqueFd(fds[0]);
    out = UniqueFd(fds[1]);
  }
  void Fill() {
    char block[4096] = {};
    while (write(out.get(), block, sizeof block) > 0) {
    }
  }
  UniqueFd in, out;
};

TEST(WaitWritable, RoomAtOnce) {
  Result<Waiter> w = Waiter::Open();
  ASSERT_TRUE(w.ok());
  Pipe p;
  EXPECT_TRUE(w->WaitWritable(p.out.get(), [] { return false; }));
}

// A full pipe whose reader has gone reports POLLERR and never POLLOUT, as a socket with a full
// send buffer and a router error queued for the reader does: no room, and nothing the sender can
// clear. The wait must neither take the error for room nor spin on it, and Close still ends it.
TEST(WaitWritable, APendingErrorIsNoRoom) {
  Result<Waiter> opened = Waiter::Open();
  ASSERT_TRUE(opened.ok());
  Waiter& w = *opened;
  Pipe p;
  p.Fill();
  p.in = UniqueFd();
  std::promise<bool> done;
  std::future<bool> result = done.get_future();
  double cpuMs = 0;
  std::thread sender([&] {
    const double start = ThreadCpuMs();
    const bool room = w.WaitWritable(p.out.get(), [] { return false; });
    cpuMs = ThreadCpuMs() - start;
    done.set_value(room);
  });
  const bool returnedEarly = result.wait_for(milliseconds(300)) == std::future_status::ready;
  EXPECT_FALSE(returnedEarly) << "took a pending error for room";
  w.Close();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  sender.join();
  EXPECT_FALSE(result.get());
  // A millisecond's pause between looks costs microseconds; a spin would cost the whole wait.
  if (!returnedEarly) {
    EXPECT_LT(cpuMs, 100.0);
  }
}

}  // namespace
}  // namespace pathgauge

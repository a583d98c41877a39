// The filter program run by the kernel on made-up datagrams: attached to one end of a Unix
// datagram socket pair, it sees each datagram from its first byte, as a raw ICMP socket sees an
// IPv4 datagram from its header on. No privileges and no network needed.
#include "platform/linux/identifier_filter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/unique_fd.h"
#include "testing/packets.h"

namespace pathgauge {
namespace {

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

}  // namespace
}  // namespace pathgauge

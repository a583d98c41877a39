// The datagram kind of ICMP socket (SOCK_DGRAM, "ping socket": needs the user's group in
// net.ipv4.ping_group_range).
#pragma once

#include <memory>
#include <optional>

#include "platform/icmp_socket.h"
#include "platform/linux/kernel_stamps.h"
#include "util/result.h"

namespace pathgauge {

// No IPv4 header arrives, and the kernel writes the socket's local port into the identifier of
// every Echo Request and delivers only Echo Replies that carry it. Router errors (Time Exceeded,
// Destination Unreachable) never arrive as ordinary reads: with IP_RECVERR set they are queued
// on the socket's error queue, where recvmsg(MSG_ERRQUEUE) gives their type and code, the
// router's address and our original Echo Request. The socket rebuilds the router's message from
// those, so the caller parses both kinds alike. It sends itself (its replies find it by the
// identifier it sent with), and the kernel's transmit stamps of its sends come on the same error
// queue; `key` (tests of either way) how they name their sends, by default the best the kernel
// has.
Result<std::unique_ptr<IcmpSocket>> OpenDatagramIcmpSocket(
    std::optional<StampKey> key = std::nullopt);

}  // namespace pathgauge

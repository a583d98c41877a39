// The raw kind of ICMP socket (SOCK_RAW, needs CAP_NET_RAW).
#pragma once

#include <memory>
#include <optional>

#include "platform/icmp_socket.h"
#include "platform/linux/kernel_stamps.h"
#include "util/result.h"

namespace pathgauge {

// Every ICMP message the host receives arrives on a raw socket, with its IPv4 header in front,
// which the socket strips; Echo Replies and router errors come through the same ordinary reads.
// Probes go out through a second raw socket that receives nothing and has the kernel stamp each
// one on its way to the device; `key` (tests of either way) how those stamps name their sends,
// by default the best the kernel has.
Result<std::unique_ptr<IcmpSocket>> OpenRawIcmpSocket(std::optional<StampKey> key = std::nullopt);

}  // namespace pathgauge

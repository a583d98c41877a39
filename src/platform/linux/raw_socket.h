// The raw kind of ICMP socket (SOCK_RAW, needs CAP_NET_RAW).
#pragma once

#include <memory>

#include "platform/icmp_socket.h"
#include "util/result.h"

namespace pathgauge {

// Every ICMP message the host receives arrives on a raw socket, with its IPv4 header in front,
// which the socket strips; Echo Replies and router errors come through the same ordinary reads.
// Probes go out through a second raw socket that receives nothing and has the kernel stamp each
// one on its way to the device.
Result<std::unique_ptr<IcmpSocket>> OpenRawIcmpSocket();

}  // namespace pathgauge

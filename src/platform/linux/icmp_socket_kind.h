// Internal to the platform layer and its tests: open one chosen kind of ICMP socket, where
// OpenIcmpSocket() picks the first kind that works.
#pragma once

#include <memory>

#include "platform/icmp_socket.h"
#include "util/result.h"

namespace pathgauge {

enum class IcmpSocketKind {
  kRaw,       // SOCK_RAW: needs CAP_NET_RAW; sees every ICMP message the host receives
  kDatagram,  // SOCK_DGRAM: needs the group in net.ipv4.ping_group_range; sees only its own
};

Result<std::unique_ptr<IcmpSocket>> OpenIcmpSocketOfKind(IcmpSocketKind kind);

}  // namespace pathgauge

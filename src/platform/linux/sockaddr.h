// IPv4 socket addresses to and from the program's own types.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "platform/icmp_socket.h"
#include "platform/ipv4.h"

namespace pathgauge {

Ipv4 ToIpv4(const sockaddr_in& sa);
sockaddr_in ToSockaddr(Ipv4 ip, uint16_t port);
// The sender of a read, `len` bytes of `ss` filled in; an IPv4 sender gets `inetKind`.
PeerAddr PeerOf(const sockaddr_storage& ss, socklen_t len, PeerAddr::Kind inetKind);

}  // namespace pathgauge

/*
 * Converts between sockaddr_in and the program's address types. Address octets are copied as they
 * lie, in network order, while ports are swapped to and from host order.
 */
#include "platform/linux/sockaddr.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace pathgauge {

Ipv4 ToIpv4(const sockaddr_in& sa) {
  Ipv4 ip;
  std::memcpy(ip.octets.data(), &sa.sin_addr.s_addr, 4);  // already first octet first
  return ip;
}

sockaddr_in ToSockaddr(Ipv4 ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr.s_addr, ip.octets.data(), 4);
  return sa;
}

PeerAddr PeerOf(const sockaddr_storage& ss, socklen_t len, PeerAddr::Kind inetKind) {
  PeerAddr p;
  // The length is checked too, so a cut-off IPv4 address is not read as a whole one.
  if (ss.ss_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in sa;
    std::memcpy(&sa, &ss, sizeof sa);
    p.kind = inetKind;
    p.ip = ToIpv4(sa);
    p.port = ntohs(sa.sin_port);
    return p;
  }
  p.kind = PeerAddr::Kind::kOther;
  p.text = "address family " + std::to_string(ss.ss_family);
  return p;
}

}  // namespace pathgauge

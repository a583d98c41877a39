#include "platform/ipv6_text.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

namespace pathgauge {

// InetPton needs no WSAStartup: it only reads text.
std::optional<std::array<uint8_t, 16>> ParseIpv6Text(const std::string& text) {
  IN6_ADDR a6;
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return std::nullopt;
  std::array<uint8_t, 16> bytes;
  std::memcpy(bytes.data(), a6.s6_addr, bytes.size());
  return bytes;
}

}  // namespace pathgauge

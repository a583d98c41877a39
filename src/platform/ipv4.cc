#include "platform/ipv4.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

namespace pathgauge {

std::string Ipv4::ToString() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
  return buf;
}

// Accepts what inet_pton(AF_INET) accepts: four decimal parts of 0..255, no sign, no blanks and
// no leading zeros (so "010" is not read as octal or decimal ten).
std::optional<Ipv4> Ipv4::Parse(std::string_view text) {
  Ipv4 ip;
  size_t part = 0;
  size_t digits = 0;
  unsigned value = 0;
  for (char ch : text) {
    if (ch >= '0' && ch <= '9') {
      if (digits > 0 && value == 0) return std::nullopt;  // leading zero
      value = value * 10 + static_cast<unsigned>(ch - '0');
      if (value > 255) return std::nullopt;
      ++digits;
    } else if (ch == '.' && digits > 0 && part < 3) {
      ip.octets[part++] = static_cast<uint8_t>(value);
      digits = 0;
      value = 0;
    } else {
      return std::nullopt;
    }
  }
  if (part != 3 || digits == 0) return std::nullopt;
  ip.octets[3] = static_cast<uint8_t>(value);
  return ip;
}

std::optional<Ipv4> Ipv4::ParseIp(std::string_view text) {
  if (std::optional<Ipv4> ip = Parse(text)) return ip;
  // A zone names a link, which an IPv4 destination cannot have; inet_pton would refuse the
  // text anyway, but say so rather than rely on it.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  in6_addr a6;
  if (inet_pton(AF_INET6, buf, &a6) != 1 || !IN6_IS_ADDR_V4MAPPED(&a6)) return std::nullopt;
  Ipv4 ip;
  std::memcpy(ip.octets.data(), a6.s6_addr + 12, 4);
  return ip;
}

}  // namespace pathgauge

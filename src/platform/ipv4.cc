#include "platform/ipv4.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>

#include "platform/ipv6_text.h"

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
  constexpr size_t kLongestIpv6Text = 45;  // eight groups, or six and a dotted quad
  if (text.size() > kLongestIpv6Text) return std::nullopt;
  std::optional<std::array<uint8_t, 16>> a6 = ParseIpv6Text(std::string(text));
  if (!a6) return std::nullopt;
  // Mapped: ten zero bytes, two 0xff bytes, then the IPv4 address.
  constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), a6->begin())) return std::nullopt;
  Ipv4 ip;
  std::copy(a6->begin() + 12, a6->end(), ip.octets.begin());
  return ip;
}

}  // namespace pathgauge

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pathgauge {

// An IPv4 address, first octet first.
struct Ipv4 {
  std::array<uint8_t, 4> octets{};

  // Dotted-quad text: "198.18.0.1".
  std::string ToString() const;
  // Parses a dotted quad (exactly four decimal parts 0..255), or nothing.
  static std::optional<Ipv4> Parse(std::string_view text);

  // Parses any IP address text and gives its four-byte IPv4 form: a dotted quad, or an
  // IPv4-mapped IPv6 address (::ffff:a.b.c.d). Other IPv6 addresses, zones and non-addresses
  // give nothing.
  static std::optional<Ipv4> ParseIp(std::string_view text);

  friend bool operator==(const Ipv4&, const Ipv4&) = default;
};

}  // namespace pathgauge

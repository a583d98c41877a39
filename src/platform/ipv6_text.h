// Internal to the platform layer: the system's reading of an IPv6 address text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace pathgauge {

// The 16 bytes of an IPv6 address text as the system's inet_pton reads it, or nothing. A text
// with a "%zone" is not an address here.
std::optional<std::array<uint8_t, 16>> ParseIpv6Text(const std::string& text);

}  // namespace pathgauge

// Big-endian halves and fields, as tests build and read ICMP messages by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pathgauge {

inline uint8_t Hi(int v) { return static_cast<uint8_t>(v >> 8); }
inline uint8_t Lo(int v) { return static_cast<uint8_t>(v & 0xFF); }

// The 16-bit big-endian field at byte `at`.
inline uint16_t At16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

}  // namespace pathgauge

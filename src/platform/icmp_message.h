// ICMP for IPv4 as bytes: the Echo Request we send and the messages we read back. Pure functions,
// no sockets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/result.h"

namespace pathgauge {

inline constexpr uint8_t kIcmpEchoReply = 0;
inline constexpr uint8_t kIcmpDestUnreachable = 3;
inline constexpr uint8_t kIcmpEchoRequest = 8;
inline constexpr uint8_t kIcmpTimeExceeded = 11;

// Type, code, checksum, then identifier and sequence number (or an unused word).
inline constexpr size_t kIcmpHeaderLen = 8;

// The 16-bit big-endian field at `at`; the caller has checked that two bytes are there.
inline uint16_t ReadBe16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// The Internet checksum (RFC 1071) of `bytes`: the ones' complement of the ones' complement sum
// of its 16-bit big-endian words, an odd last byte padded with zero.
uint16_t InternetChecksum(std::span<const uint8_t> bytes);

// An Echo message (type 8 or 0, code 0) with identifier, sequence number and data, checksum
// filled in. Fails only for a type that is not an echo type.
Result<std::vector<uint8_t>> EncodeEcho(uint8_t type, uint16_t id, uint16_t seq,
                                        std::span<const uint8_t> data);

struct IcmpMessage {
  uint8_t type = 0;
  uint8_t code = 0;
  // Echo Reply (and Echo Request): the echo fields.
  uint16_t id = 0;
  uint16_t seq = 0;
  // Echo: the data after the 8-byte header. Time Exceeded and Destination Unreachable: the quoted
  // datagram after the 4 unused bytes. Other types: everything after the first 4 bytes.
  // A view into the parsed bytes.
  std::span<const uint8_t> body;
};

// Parses one ICMP message that starts at its type byte. Fails on fewer than 4 bytes, and on a
// type 0, 3 or 11 whose body after the first 4 bytes is shorter than 4 bytes. The checksum is not
// verified. Never reads past `bytes`.
Result<IcmpMessage> ParseIcmp(std::span<const uint8_t> bytes);

// The identifier and sequence number of our Echo Request as a router quotes it.
struct QuotedProbe {
  int64_t id = 0;
  int64_t seq = 0;
  bool found = false;  // false: the quote was too short or its header length under 20 bytes
};

// Finds the Echo header inside the datagram quoted by a Time Exceeded or Destination Unreachable,
// after the quoted IPv4 header (its length from the low 4 bits of the first byte). Looks at nothing
// else of the quote.
QuotedProbe extractOriginalICMP(std::span<const uint8_t> quoted);

// A raw socket hands over the whole IPv4 datagram: the ICMP message after its header, whose
// length is the low 4 bits of the first byte times 4. Fails when that length is under 20 or the
// datagram is shorter than its header.
Result<std::span<const uint8_t>> StripIpv4Header(std::span<const uint8_t> datagram);

// A datagram socket reports router errors on its error queue, not as messages: the type and code
// of the ICMP error, and the Echo Request that caused it as we sent it. This rebuilds the message
// the router sent, so that it takes the same matching path as on a raw socket: type, code, four
// unused bytes, then a quoted datagram of a 20-byte IPv4 header (protocol ICMP, destination `dst`)
// followed by `original`.
std::vector<uint8_t> RebuildIcmpError(uint8_t type, uint8_t code, std::span<const uint8_t> original,
                                      std::array<uint8_t, 4> dst);

}  // namespace pathgauge

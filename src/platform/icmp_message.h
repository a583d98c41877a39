// ICMP for IPv4 as bytes: the Echo Request we send and the messages we read back. Pure functions,
// no sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/ipv4.h"
#include "platform/probe_socket.h"
#include "util/result.h"

namespace pathgauge {

inline constexpr uint8_t kIcmpEchoReply = 0;
inline constexpr uint8_t kIcmpDestUnreachable = 3;
inline constexpr uint8_t kIcmpEchoRequest = 8;
inline constexpr uint8_t kIcmpTimeExceeded = 11;

// Type, code, checksum, then identifier and sequence number (or an unused word).
inline constexpr size_t kIcmpHeaderBytes = 8;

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
  uint16_t id = 0;
  uint16_t seq = 0;
};

// The Echo Request inside the datagram quoted by a Time Exceeded or Destination Unreachable,
// after the quoted IPv4 header (its length from the low 4 bits of the first byte); nothing where
// the quote is too short, its header under 20 bytes, or what follows no Echo Request. Looks at
// nothing else of the quote.
std::optional<QuotedProbe> ParseQuotedProbe(std::span<const uint8_t> quoted);

// The ICMP message `icmp` from `from` as an answer to one of our probes, which carry identifier
// `id`: an Echo Reply with it, or a Time Exceeded or Destination Unreachable (of any code)
// quoting an Echo Request with it. Nothing for anything else. The answer has no time yet.
std::optional<Answer> ParseAnswer(std::span<const uint8_t> icmp, uint16_t id, Ipv4 from);

// A router's error as a datagram socket's error queue tells it: the ICMP type, and `echo`, our
// Echo Request as it went out (from its type byte on). Nothing where it is not a Time Exceeded or
// Destination Unreachable for an Echo Request with identifier `id`.
std::optional<Answer> ParseRouterError(uint8_t type, std::span<const uint8_t> echo, uint16_t id,
                                       Ipv4 from);

// A raw socket hands over the whole IPv4 datagram: the ICMP message after its header, whose
// length is the low 4 bits of the first byte times 4. Fails when that length is under 20 or the
// datagram is shorter than its header.
Result<std::span<const uint8_t>> StripIpv4Header(std::span<const uint8_t> datagram);

}  // namespace pathgauge

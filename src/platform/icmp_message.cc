#include "platform/icmp_message.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace pathgauge {
namespace {

constexpr size_t kMinIpv4HeaderBytes = 20;

AnswerKind kindOfError(uint8_t type) {
  return type == kIcmpTimeExceeded ? AnswerKind::kTimeExceeded : AnswerKind::kUnreachable;
}

void writeBe16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v & 0xff);
}

bool isEchoType(uint8_t type) { return type == kIcmpEchoRequest || type == kIcmpEchoReply; }

}  // namespace

// The bytes 08 00 00 00 00 01 00 02 sum to 0x0803 and give 0xf7fc. Empty input gives 0xffff.
uint16_t InternetChecksum(std::span<const uint8_t> bytes) {
  // 32 bits hold the carries of any message that fits in an IPv4 datagram; fold them in at the
  // end.
  uint64_t sum = 0;
  size_t i = 0;
  // Written as `i + 1 < size` because `size - 1` would wrap around on empty input.
  for (; i + 1 < bytes.size(); i += 2) sum += ReadBe16(bytes, i);
  // An odd last byte is the high half of its word: 0xab counts as 0xab00.
  if (i < bytes.size()) sum += static_cast<uint32_t>(bytes[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

Result<std::vector<uint8_t>> EncodeEcho(uint8_t type, uint16_t id, uint16_t seq,
                                        std::span<const uint8_t> data) {
  if (!isEchoType(type)) {
    return MakeError("encode echo: type " + std::to_string(type) + " is not an echo type");
  }
  std::vector<uint8_t> msg(kIcmpHeaderBytes);
  msg.insert(msg.end(), data.begin(), data.end());
  msg[0] = type;
  writeBe16(msg, 4, id);
  writeBe16(msg, 6, seq);
  writeBe16(msg, 2, InternetChecksum(msg));
  return msg;
}

Result<IcmpMessage> ParseIcmp(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return MakeError("icmp: message shorter than 4 bytes");
  IcmpMessage m;
  m.type = bytes[0];
  m.code = bytes[1];
  const bool needsWord =
      m.type == kIcmpEchoReply || m.type == kIcmpDestUnreachable || m.type == kIcmpTimeExceeded;
  if (needsWord && bytes.size() < kIcmpHeaderBytes) {
    return MakeError("icmp: type " + std::to_string(m.type) + " shorter than 8 bytes");
  }
  switch (m.type) {
    case kIcmpEchoReply:
    case kIcmpEchoRequest:
      // A short Echo Request is not ours to reject; it simply has no echo fields.
      if (bytes.size() < kIcmpHeaderBytes) {
        m.body = bytes.subspan(4);
        break;
      }
      m.id = ReadBe16(bytes, 4);
      m.seq = ReadBe16(bytes, 6);
      m.body = bytes.subspan(kIcmpHeaderBytes);
      break;
    case kIcmpDestUnreachable:
    case kIcmpTimeExceeded:
      m.body = bytes.subspan(kIcmpHeaderBytes);  // the quoted datagram, after the unused word
      break;
    default:
      m.body = bytes.subspan(4);
      break;
  }
  return m;
}

std::optional<QuotedProbe> ParseQuotedProbe(std::span<const uint8_t> quoted) {
  if (quoted.empty()) return std::nullopt;
  const size_t h = static_cast<size_t>(quoted[0] & 0x0F) * 4;
  if (h < kMinIpv4HeaderBytes || quoted.size() < h + kIcmpHeaderBytes) return std::nullopt;
  if (quoted[h] != kIcmpEchoRequest) return std::nullopt;
  return QuotedProbe{ReadBe16(quoted, h + 4), ReadBe16(quoted, h + 6)};
}

std::optional<Answer> ParseAnswer(std::span<const uint8_t> icmp, uint16_t id, Ipv4 from) {
  Result<IcmpMessage> m = ParseIcmp(icmp);
  if (!m.ok()) return std::nullopt;
  // Only the type is tested before the identifier; the code never is, so every kind of
  // Destination Unreachable ends the path.
  switch (m->type) {
    case kIcmpEchoReply:
      if (m->id != id) return std::nullopt;
      return Answer{m->seq, AnswerKind::kEchoReply, from, std::nullopt};
    case kIcmpTimeExceeded:
    case kIcmpDestUnreachable: {
      const std::optional<QuotedProbe> q = ParseQuotedProbe(m->body);
      if (!q || q->id != id) return std::nullopt;
      return Answer{q->seq, kindOfError(m->type), from, std::nullopt};
    }
    default:
      return std::nullopt;  // Echo Requests included: not an answer
  }
}

std::optional<Answer> ParseRouterError(uint8_t type, std::span<const uint8_t> echo, uint16_t id,
                                       Ipv4 from) {
  if (type != kIcmpTimeExceeded && type != kIcmpDestUnreachable) return std::nullopt;
  if (echo.size() < kIcmpHeaderBytes || echo[0] != kIcmpEchoRequest) return std::nullopt;
  if (ReadBe16(echo, 4) != id) return std::nullopt;
  return Answer{ReadBe16(echo, 6), kindOfError(type), from, std::nullopt};
}

Result<std::span<const uint8_t>> StripIpv4Header(std::span<const uint8_t> datagram) {
  if (datagram.empty()) return MakeError("ipv4: empty datagram");
  const size_t headerLen = static_cast<size_t>(datagram[0] & 0x0f) * 4;
  if (headerLen < kMinIpv4HeaderBytes) {
    return MakeError("ipv4: header length " + std::to_string(headerLen) + " under 20");
  }
  if (datagram.size() < headerLen) {
    return MakeError("ipv4: datagram of " + std::to_string(datagram.size()) +
                     " bytes shorter than its header of " + std::to_string(headerLen));
  }
  return datagram.subspan(headerLen);
}

}  // namespace pathgauge

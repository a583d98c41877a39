#include "platform/icmp_message.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace pathgauge {
namespace {

constexpr size_t kMinIpv4HeaderLen = 20;
constexpr uint8_t kProtocolIcmp = 1;

void Put16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v & 0xff);
}

bool IsEchoType(uint8_t type) { return type == kIcmpEchoRequest || type == kIcmpEchoReply; }

}  // namespace

uint16_t InternetChecksum(std::span<const uint8_t> bytes) {
  // 32 bits hold the carries of any message that fits in an IPv4 datagram; fold them in at the
  // end.
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += ReadBe16(bytes, i);
  if (i < bytes.size()) sum += static_cast<uint32_t>(bytes[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

Result<std::vector<uint8_t>> EncodeEcho(uint8_t type, uint16_t id, uint16_t seq,
                                        std::span<const uint8_t> data) {
  if (!IsEchoType(type)) {
    return MakeError("encode echo: type " + std::to_string(type) + " is not an echo type");
  }
  std::vector<uint8_t> msg(kIcmpHeaderLen);
  msg.insert(msg.end(), data.begin(), data.end());
  msg[0] = type;
  Put16(msg, 4, id);
  Put16(msg, 6, seq);
  Put16(msg, 2, InternetChecksum(msg));
  return msg;
}

Result<IcmpMessage> ParseIcmp(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return MakeError("icmp: message shorter than 4 bytes");
  IcmpMessage m;
  m.type = bytes[0];
  m.code = bytes[1];
  const bool needsWord =
      m.type == kIcmpEchoReply || m.type == kIcmpDestUnreachable || m.type == kIcmpTimeExceeded;
  if (needsWord && bytes.size() < kIcmpHeaderLen) {
    return MakeError("icmp: type " + std::to_string(m.type) + " shorter than 8 bytes");
  }
  switch (m.type) {
    case kIcmpEchoReply:
    case kIcmpEchoRequest:
      // A short Echo Request is not ours to reject; it simply has no echo fields.
      if (bytes.size() < kIcmpHeaderLen) {
        m.body = bytes.subspan(4);
        break;
      }
      m.id = ReadBe16(bytes, 4);
      m.seq = ReadBe16(bytes, 6);
      m.body = bytes.subspan(kIcmpHeaderLen);
      break;
    case kIcmpDestUnreachable:
    case kIcmpTimeExceeded:
      m.body = bytes.subspan(kIcmpHeaderLen);  // the quoted datagram, after the unused word
      break;
    default:
      m.body = bytes.subspan(4);
      break;
  }
  return m;
}

QuotedProbe extractOriginalICMP(std::span<const uint8_t> quoted) {
  // An IPv4 header is at least 20 bytes, and the Echo header 8 more.
  if (quoted.size() < 28) return {};
  const size_t h = static_cast<size_t>(quoted[0] & 0x0F) * 4;
  if (h < 20 || quoted.size() < h + 8) return {};
  return QuotedProbe{ReadBe16(quoted, h + 4), ReadBe16(quoted, h + 6), true};
}

Result<std::span<const uint8_t>> StripIpv4Header(std::span<const uint8_t> datagram) {
  if (datagram.empty()) return MakeError("ipv4: empty datagram");
  const size_t headerLen = static_cast<size_t>(datagram[0] & 0x0f) * 4;
  if (headerLen < kMinIpv4HeaderLen) {
    return MakeError("ipv4: header length " + std::to_string(headerLen) + " under 20");
  }
  if (datagram.size() < headerLen) {
    return MakeError("ipv4: datagram of " + std::to_string(datagram.size()) +
                     " bytes shorter than its header of " + std::to_string(headerLen));
  }
  return datagram.subspan(headerLen);
}

std::vector<uint8_t> RebuildIcmpError(uint8_t type, uint8_t code, std::span<const uint8_t> original,
                                      std::array<uint8_t, 4> dst) {
  std::vector<uint8_t> msg(kIcmpHeaderLen + kMinIpv4HeaderLen + original.size());
  if (!original.empty()) {
    std::memcpy(msg.data() + kIcmpHeaderLen + kMinIpv4HeaderLen, original.data(), original.size());
  }
  msg[0] = type;
  msg[1] = code;
  // The quoted header: version 4, 20 bytes, protocol ICMP, to `dst`. The source, TTL and
  // identification are not reported by the error queue and stay zero; no reader needs them.
  const std::span<uint8_t> ip = std::span(msg).subspan(kIcmpHeaderLen, kMinIpv4HeaderLen);
  ip[0] = 0x45;
  const size_t total = kMinIpv4HeaderLen + original.size();
  Put16(ip, 2, static_cast<uint16_t>(total > 0xffff ? 0xffff : total));
  ip[9] = kProtocolIcmp;
  std::copy(dst.begin(), dst.end(), ip.begin() + 16);
  Put16(ip, 10, InternetChecksum(ip));
  Put16(msg, 2, InternetChecksum(msg));
  return msg;
}

}  // namespace pathgauge

#include "platform/windows/icmp_api_reply.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/icmp_message.h"

namespace pathgauge {
namespace {

struct TypeCode {
  uint8_t type;
  uint8_t code;
};

// The ICMP type and code (RFC 792) behind each status that reports a message from the network.
std::optional<TypeCode> errorOf(unsigned long status) {
  switch (status) {
    case kIpTtlExpiredTransit:
      return TypeCode{kIcmpTimeExceeded, 0};
    case kIpTtlExpiredReassem:
      return TypeCode{kIcmpTimeExceeded, 1};
    case kIpDestNetUnreachable:
      return TypeCode{kIcmpDestUnreachable, 0};
    case kIpDestHostUnreachable:
      return TypeCode{kIcmpDestUnreachable, 1};
    case kIpDestProtUnreachable:
      return TypeCode{kIcmpDestUnreachable, 2};
    case kIpDestPortUnreachable:
      return TypeCode{kIcmpDestUnreachable, 3};
    case kIpPacketTooBig:
      return TypeCode{kIcmpDestUnreachable, 4};  // fragmentation needed
    default:
      return std::nullopt;
  }
}

}  // namespace

size_t RebuildFromApiStatus(unsigned long status, std::span<const uint8_t> request, Ipv4 dst,
                            std::span<const uint8_t> echoed, std::span<uint8_t> out) {
  if (status == kIpSuccess) {
    Result<IcmpMessage> sent = ParseIcmp(request);
    if (!sent.ok() || sent->type != kIcmpEchoRequest || request.size() < 8) return 0;
    Result<std::vector<uint8_t>> reply = EncodeEcho(kIcmpEchoReply, sent->id, sent->seq, echoed);
    if (!reply.ok()) return 0;
    const size_t n = std::min(reply->size(), out.size());
    std::copy_n(reply->begin(), n, out.begin());
    return n;
  }
  if (std::optional<TypeCode> tc = errorOf(status)) {
    return RebuildIcmpError(tc->type, tc->code, request, dst.octets, out);
  }
  return 0;
}

}  // namespace pathgauge

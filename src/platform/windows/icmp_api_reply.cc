#include "platform/windows/icmp_api_reply.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/icmp_message.h"

namespace pathgauge {
namespace {

// The system's own failures: nothing came from the network. Codes below the IP_STATUS range are
// Win32 and Winsock errors, also the system's own.
bool isLocal(unsigned long status) {
  switch (status) {
    case kIpBufTooSmall:
    case kIpNoResources:
    case kIpBadOption:
    case kIpHwError:
    case kIpBadReq:
    case kIpBadRoute:
    case kIpOptionTooBig:
    case kIpBadDestination:
    case kIpGeneralFailure:
      return true;
    default:
      return status != kIpSuccess && status < 11000;
  }
}

// The ICMP type and code (RFC 792) behind each status that reports a message from a responder.
// Parameter Problem and Source Quench are left out: the receiver matches no probe to either.
std::optional<CompletionMeaning> messageOf(unsigned long status) {
  const auto answer = [](uint8_t type, uint8_t code) {
    return CompletionMeaning{CompletionKind::kAnswer, type, code};
  };
  switch (status) {
    case kIpSuccess:
      return answer(kIcmpEchoReply, 0);
    case kIpTtlExpiredTransit:
      return answer(kIcmpTimeExceeded, 0);
    case kIpTtlExpiredReassem:
      return answer(kIcmpTimeExceeded, 1);
    case kIpDestNetUnreachable:
      return answer(kIcmpDestUnreachable, 0);
    case kIpDestHostUnreachable:
      return answer(kIcmpDestUnreachable, 1);
    case kIpDestProtUnreachable:
      return answer(kIcmpDestUnreachable, 2);
    case kIpDestPortUnreachable:
      return answer(kIcmpDestUnreachable, 3);
    case kIpPacketTooBig:
      return answer(kIcmpDestUnreachable, 4);  // fragmentation needed
    default:
      return std::nullopt;
  }
}

uint32_t readLe32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

}  // namespace

std::optional<ReplyRecord> ReadReplyRecord(std::span<const uint8_t> buf) {
  if (buf.size() < 8) return std::nullopt;
  ReplyRecord r;
  std::copy_n(buf.begin(), 4, r.address.octets.begin());  // first octet first, as on the wire
  r.status = readLe32(buf, 4);
  return r;
}

CompletionMeaning MeaningOf(const ApiCompletion& c) {
  const CompletionMeaning none{CompletionKind::kNoAnswer, 0, 0};
  if (c.replies == 0 || c.lastError != 0) {
    // The error says why there is no reply; without one the record's status may.
    const unsigned long why = c.lastError != 0 ? c.lastError : c.status;
    return isLocal(why) ? CompletionMeaning{CompletionKind::kLocalFailure, 0, 0} : none;
  }
  if (isLocal(c.status)) return CompletionMeaning{CompletionKind::kLocalFailure, 0, 0};
  if (c.address == Ipv4{}) return none;  // no responder
  return messageOf(c.status).value_or(none);
}

size_t RebuildAnswer(const CompletionMeaning& m, std::span<const uint8_t> request, Ipv4 dst,
                     std::span<uint8_t> out) {
  if (m.kind != CompletionKind::kAnswer) return 0;
  Result<IcmpMessage> sent = ParseIcmp(request);
  if (!sent.ok() || sent->type != kIcmpEchoRequest || request.size() < 8) return 0;
  std::vector<uint8_t> rebuilt;
  if (m.type != kIcmpEchoReply) {
    rebuilt = RebuildIcmpError(m.type, m.code, request, dst.octets);
  } else {
    // The echoed data is not read (its pointer's width depends on the record's layout): an Echo
    // Reply carries what was sent.
    Result<std::vector<uint8_t>> reply =
        EncodeEcho(kIcmpEchoReply, sent->id, sent->seq, request.subspan(8));
    if (!reply.ok()) return 0;
    rebuilt = std::move(reply).value();
  }
  const size_t n = std::min(rebuilt.size(), out.size());
  std::copy_n(rebuilt.begin(), n, out.begin());
  return n;
}

}  // namespace pathgauge

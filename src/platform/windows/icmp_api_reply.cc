#include "platform/windows/icmp_api_reply.h"

#include <algorithm>

namespace pathgauge {
namespace {

// The system's own failures and indications: nothing came from the network. Codes below the
// IP_STATUS range are Win32 and Winsock errors, also the system's own.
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
      return (status != kIpSuccess && status < 11000) ||
             (status >= kIpFirstIndication && status <= kIpLastIndication);
  }
}

// The kind of answer behind each status that reports a message from a responder. Left out, so
// no answer: Parameter Problem and Source Quench, which answer no probe, with IPv6's kinds of
// Parameter Problem (IP_BAD_HEADER, IP_UNRECOGNIZED_NEXT_HEADER); IP_ICMP_ERROR, which does not
// say which message came; IP_REQ_TIMED_OUT and IP_PENDING, where none came. IPv6's Destination
// Unreachable and Time Exceeded (IP_DEST_UNREACHABLE, IP_DEST_SCOPE_MISMATCH, IP_TIME_EXCEEDED)
// are the same kinds as IPv4's.
std::optional<AnswerKind> answerKindOf(unsigned long status) {
  switch (status) {
    case kIpSuccess:
      return AnswerKind::kEchoReply;
    case kIpTtlExpiredTransit:
    case kIpTtlExpiredReassem:
    case kIpTimeExceeded:
      return AnswerKind::kTimeExceeded;
    case kIpDestNetUnreachable:
    case kIpDestHostUnreachable:
    case kIpDestProtUnreachable:
    case kIpDestPortUnreachable:
    case kIpPacketTooBig:  // fragmentation needed
    case kIpDestUnreachable:
    case kIpDestScopeMismatch:
      return AnswerKind::kUnreachable;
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
  const CompletionMeaning none{CompletionKind::kNoAnswer};
  const CompletionMeaning local{CompletionKind::kLocalFailure};
  if (c.replies == 0 || c.lastError != 0) {
    // The error says why there is no reply; without one the record's status may.
    return isLocal(c.lastError != 0 ? c.lastError : c.status) ? local : none;
  }
  if (isLocal(c.status)) return local;
  if (c.address == Ipv4{}) return none;  // no responder
  const std::optional<AnswerKind> kind = answerKindOf(c.status);
  return kind ? CompletionMeaning{CompletionKind::kAnswer, *kind} : none;
}

}  // namespace pathgauge

// Internal to the Windows platform code: what an ICMP helper API completion means. The API hands
// over a count of replies, a status, the answering address and a last error; the socket wants to
// know whether that is an answer, and of which kind. Pure bytes, no API calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/ipv4.h"
#include "platform/probe_socket.h"

namespace pathgauge {

// Every IP_STATUS of ipexport.h. ICMP_ECHO_REPLY documents 0 to 11018 and 11050; ICMPV6_ECHO_REPLY
// also 11040 to 11045, the IPv6 messages that have no IPv4 counterpart, and names some of the
// others anew (IP_DEST_NO_ROUTE is 11002, IP_HOP_LIMIT_EXCEEDED 11013, and so on).
inline constexpr unsigned long kIpSuccess = 0;
inline constexpr unsigned long kIpBufTooSmall = 11001;
inline constexpr unsigned long kIpDestNetUnreachable = 11002;
inline constexpr unsigned long kIpDestHostUnreachable = 11003;
inline constexpr unsigned long kIpDestProtUnreachable = 11004;
inline constexpr unsigned long kIpDestPortUnreachable = 11005;
inline constexpr unsigned long kIpNoResources = 11006;
inline constexpr unsigned long kIpBadOption = 11007;
inline constexpr unsigned long kIpHwError = 11008;
inline constexpr unsigned long kIpPacketTooBig = 11009;
inline constexpr unsigned long kIpReqTimedOut = 11010;
inline constexpr unsigned long kIpBadReq = 11011;
inline constexpr unsigned long kIpBadRoute = 11012;
inline constexpr unsigned long kIpTtlExpiredTransit = 11013;
inline constexpr unsigned long kIpTtlExpiredReassem = 11014;
inline constexpr unsigned long kIpParamProblem = 11015;
inline constexpr unsigned long kIpSourceQuench = 11016;
inline constexpr unsigned long kIpOptionTooBig = 11017;
inline constexpr unsigned long kIpBadDestination = 11018;
// The IP driver's indications about the system's own interfaces and addresses, 11019
// (IP_ADDR_DELETED) to 11035 (IP_NO_FURTHER_SENDS): never a message from the network.
inline constexpr unsigned long kIpFirstIndication = 11019;
inline constexpr unsigned long kIpLastIndication = 11035;
inline constexpr unsigned long kIpDestUnreachable = 11040;
inline constexpr unsigned long kIpTimeExceeded = 11041;
inline constexpr unsigned long kIpBadHeader = 11042;
inline constexpr unsigned long kIpUnrecognizedNextHeader = 11043;
inline constexpr unsigned long kIpIcmpError = 11044;
inline constexpr unsigned long kIpDestScopeMismatch = 11045;
inline constexpr unsigned long kIpGeneralFailure = 11050;
inline constexpr unsigned long kIpPending = 11255;  // the request has not completed

// The first reply record's address and status. Both sit at the same offsets (0 and 4) in an
// ICMP_ECHO_REPLY and in the ICMP_ECHO_REPLY32 that a 64-bit system may write, and nothing
// after them (the data pointer, whose width differs) is read. Nothing when `buf` is too short.
struct ReplyRecord {
  Ipv4 address;
  unsigned long status = 0;
};
std::optional<ReplyRecord> ReadReplyRecord(std::span<const uint8_t> buf);

// One completed request as the API reports it.
struct ApiCompletion {
  unsigned long replies = 0;    // what IcmpParseReplies returned
  unsigned long status = 0;     // the first record's Status
  Ipv4 address;                 // the first record's Address
  unsigned long lastError = 0;  // the last error that IcmpParseReplies left, 0 for none
};

enum class CompletionKind {
  kAnswer,        // a message from the network, of the kind in `answer`
  kLocalFailure,  // the system's own failure: nothing left, if it is seen before the call ends
  kNoAnswer,      // no message that could answer a probe: the tracer's timeout decides
};

struct CompletionMeaning {
  CompletionKind kind = CompletionKind::kNoAnswer;
  AnswerKind answer = AnswerKind::kEchoReply;  // for an answer only
};

// An answer only where the completion holds a reply, without a last error, whose status names
// a message from a responder, and whose address is one (not 0.0.0.0).
CompletionMeaning MeaningOf(const ApiCompletion& c);

}  // namespace pathgauge

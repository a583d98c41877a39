// The messages between the tracer process and its lookup helper, one SOCK_SEQPACKET message each.
// Every message starts with a kind byte and a request id (4 bytes, most significant first):
//   reverse request   kReverseRequest, id, the IPv4 address (4 bytes)
//   forward request   kForwardRequest, id, the target's text (1 to kMaxHostTextBytes bytes)
//   reverse answer    kReverseAnswer, id, the address asked for (4 bytes), then the name (1 to
//                     kMaxNameBytes bytes, no NUL), or nothing for "no name"
//   forward answer    kForwardAddresses, id, then for each address (1 to kMaxAddresses of them, in
//                     the resolver's order) a length byte and its text (1 to kMaxAddressTextBytes
//                     bytes of hex digits, '.' and ':'); or kForwardError, id, then the lookup's
//                     reason (1 to kMaxReasonBytes bytes of printable ASCII)
// The helper is as untrusted as a name server: the tracer takes an answer only when it is one of
// these, with the id and the address it asked for; anything else is a failed lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ipv4.h"
#include "util/result.h"

namespace pathgauge {

inline constexpr uint8_t kReverseRequest = 1;
inline constexpr uint8_t kForwardRequest = 2;
inline constexpr uint8_t kReverseAnswer = 0x81;
inline constexpr uint8_t kForwardAddresses = 0x82;
inline constexpr uint8_t kForwardError = 0x83;

inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxHostTextBytes = 1024;
inline constexpr size_t kMaxAddresses = 32;
inline constexpr size_t kMaxAddressTextBytes = 45;  // the longest IPv6 text
inline constexpr size_t kMaxReasonBytes = 255;
// No message is longer; a read takes one byte more, so that a longer one shows.
inline constexpr size_t kMaxLookupMessageBytes = 5 + kMaxAddresses * (1 + kMaxAddressTextBytes);
static_assert(kMaxLookupMessageBytes >= 5 + kMaxHostTextBytes &&
              kMaxLookupMessageBytes >= 9 + kMaxNameBytes);

using LookupMessage = std::vector<uint8_t>;

LookupMessage EncodeReverseRequest(uint32_t id, Ipv4 addr);
LookupMessage EncodeForwardRequest(uint32_t id,
                                   const std::string& host);  // host: 1..kMaxHostTextBytes

// A request as the helper reads it; nothing when it is none of the two.
struct LookupRequest {
  uint8_t kind = 0;
  uint32_t id = 0;
  Ipv4 addr;         // kReverseRequest
  std::string host;  // kForwardRequest
};
std::optional<LookupRequest> DecodeRequest(std::span<const uint8_t> msg);

// The helper's answers. A name longer than kMaxNameBytes goes as "no name"; more than kMaxAddresses
// addresses, or texts that do not fit, are left out; a reason is cut to kMaxReasonBytes bytes and
// its bytes outside printable ASCII become '?'.
LookupMessage EncodeReverseAnswer(uint32_t id, Ipv4 addr, const std::optional<std::string>& name);
LookupMessage EncodeForwardAnswer(uint32_t id, const std::vector<std::string>& addrs);
LookupMessage EncodeForwardError(uint32_t id, const std::string& reason);

// The id of an answer; nothing for a message too short to carry one or of a kind not an answer.
std::optional<uint32_t> AnswerId(std::span<const uint8_t> msg);

// The names of a reverse answer to `asked`: none for "no name" and for any message that is not a
// well-formed reverse answer for that address.
std::vector<std::string> DecodeReverseAnswer(std::span<const uint8_t> msg, Ipv4 asked);

// The addresses of a forward answer for `host`, or its failure as the resolver words it
// (`lookup "host": reason`); any message that is not a well-formed forward answer fails too.
Result<std::vector<std::string>> DecodeForwardAnswer(std::span<const uint8_t> msg,
                                                     const std::string& host);

}  // namespace pathgauge

// Internal to the Windows platform code: what an ICMP helper API completion means as a message.
// The API hands over only a status, the answering address and the echoed data; the receiver
// wants the ICMP message itself, so it is rebuilt here. Pure bytes, no API calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/ipv4.h"

namespace pathgauge {

// The IP_STATUS values of the helper API that this code reads (ipexport.h).
inline constexpr unsigned long kIpSuccess = 0;
inline constexpr unsigned long kIpDestNetUnreachable = 11002;
inline constexpr unsigned long kIpDestHostUnreachable = 11003;
inline constexpr unsigned long kIpDestProtUnreachable = 11004;
inline constexpr unsigned long kIpDestPortUnreachable = 11005;
inline constexpr unsigned long kIpPacketTooBig = 11009;
inline constexpr unsigned long kIpReqTimedOut = 11010;
inline constexpr unsigned long kIpTtlExpiredTransit = 11013;
inline constexpr unsigned long kIpTtlExpiredReassem = 11014;

// Writes into `out` the message that completed `request` (our Echo Request as we sent it, from
// its type byte) with `status`: an Echo Reply carrying the request's identifier and sequence
// number and `echoed` as its data; or a Time Exceeded or Destination Unreachable quoting the
// request as sent to `dst`. Returns the bytes written, cut to `out`'s size; 0 for a status that
// is no message from the network (a timeout, a local failure).
size_t RebuildFromApiStatus(unsigned long status, std::span<const uint8_t> request, Ipv4 dst,
                            std::span<const uint8_t> echoed, std::span<uint8_t> out);

}  // namespace pathgauge

// One datagram out of a socket that is not to block: waits for room, and for nothing else.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/ipv4.h"
#include "platform/linux/transmit_stamper.h"
#include "platform/linux/waiter.h"
#include "util/clock.h"
#include "util/result.h"

namespace pathgauge {

inline constexpr size_t kSendControlSize = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(uint32_t));
// The control data of one send into `control` (aligned for a cmsghdr): time-to-live `ttl` where
// above 0, and the id its transmit stamp is to carry (SCM_TS_OPT_ID) where given.
void PutSendControl(msghdr& mh, std::span<uint8_t, kSendControlSize> control, int ttl,
                    std::optional<uint32_t> stampId);

// Sends `msg` to `dst` on `fd`, with time-to-live `ttl` given with the send itself (one system
// call, and no other send can come between the two); 0 leaves the socket's own. A full send buffer
// is waited out (or Close, through `waiter`). `icmpTries`: how many failures with an errno that
// passes on a router's error (IsIcmpErrno) end the send; 1 where the socket never reports them on a
// send. `stamper`, where `fd` is its socket, has its stamps dropped while the send waits (sends
// whose stamps were not taken yet then go without). `stampId`, where given, is the id the send's
// transmit stamp is to carry. Gives the steady instant right before the attempt that succeeded.
Result<SteadyTime> SendDatagram(Waiter& waiter, int fd, std::span<const uint8_t> msg, Ipv4 dst,
                                int ttl, int icmpTries, TransmitStamper* stamper,
                                std::optional<uint32_t> stampId);

}  // namespace pathgauge

// One datagram out of a socket that is not to block: waits for room, and for nothing else.
#pragma once

#include <cstdint>
#include <span>

#include "platform/ipv4.h"
#include "platform/linux/waiter.h"
#include "util/result.h"

namespace pathgauge {

// Sends `msg` to `dst` on `fd`. A full send buffer is waited out (or Close, through `waiter`).
// `icmpTries`: how many failures with an errno that passes on a router's error (IsIcmpErrno) end
// the send; 1 where the socket never reports them on a send.
Result<void> SendDatagram(Waiter& waiter, int fd, std::span<const uint8_t> msg, Ipv4 dst,
                          int icmpTries);

}  // namespace pathgauge

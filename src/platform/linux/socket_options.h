// Opening an ICMP socket of either kind and the receive options both kinds share.
#pragma once

#include "platform/linux/unique_fd.h"
#include "util/result.h"

namespace pathgauge {

// Room for a burst: with every message stamped on arrival, one that waits in a long queue
// still gets its true instant, so a large buffer costs no accuracy.
constexpr int kReceiveBufferBytes = 4 << 20;

// An ICMP socket of `type` (SOCK_RAW or SOCK_DGRAM) bound to 0.0.0.0, and for a datagram
// socket to port 0, which lets the kernel choose one.
Result<UniqueFd> BindAny(int type);

// Receive stamps and the large receive buffer. Every option is set at the open: the caller may
// give up its privileges right after. None is needed for the socket to work, so no failure is
// fatal: without stamps the tracer measures from its own clock reading after the read, and a
// small buffer only costs messages under a flood.
void SetReceiveOptions(int fd);

// A time-to-live for SendDatagram: 1 to 255, as the kernel takes it, or -1 for the system's
// default (given as 0); an error for any other value, which leaves `held` as it was.
Result<void> CheckTtl(int ttl, int& held);

}  // namespace pathgauge

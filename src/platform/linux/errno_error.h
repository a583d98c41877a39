// Error values of the Linux ICMP sockets, and which errnos are the kernel passing on a router's
// ICMP error rather than a failure of the call itself.
#pragma once

#include <string>

#include "util/result.h"

namespace pathgauge {

std::string ErrnoText(int err);
// "what: <errno text>".
Error ErrnoError(const std::string& what, int err);
Error ClosedError();
// The error a read gives once its deadline has passed: IsTimeout() holds for it.
Error TimeoutError();

// The errnos by which the kernel passes on an ICMP error it received for this socket
// (icmp_err_convert, plus EPROTO for Parameter Problem and EHOSTUNREACH for Time Exceeded). A
// datagram socket with IP_RECVERR records each router error both on the error queue and as the
// pending socket error, and the next send or blocking read on the socket fails with that errno
// once, however well it would have gone. So on these a read goes and drains the error queue, and
// a send is tried once more.
bool IsIcmpErrno(int err);

}  // namespace pathgauge

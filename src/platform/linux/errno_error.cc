/*
 * Turns errno values into Error objects with readable text, and tells errnos that can carry a
 * received ICMP error from plain call failures.
 */
#include "platform/linux/errno_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace pathgauge {

std::string ErrnoText(int err) {
  // The returned string copies the text before buf goes out of scope.
  char buf[256];
  // The GNU strerror_r, which may return a static string instead of filling `buf`.
  return strerror_r(err, buf, sizeof buf);
}

Error ErrnoError(const std::string& what, int err) {
  return MakeError(what + ": " + ErrnoText(err));
}

Error ClosedError() { return MakeError("icmp socket: closed"); }

Error TimeoutError() { return Error{"icmp socket: read deadline passed", nullptr, true}; }

// EACCES and EMSGSIZE can also be local failures, so true is no proof of a router error and a
// retry on it must be bounded.
bool IsIcmpErrno(int err) {
  switch (err) {
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EMSGSIZE:
    case EACCES:
    case EOPNOTSUPP:
    case ENONET:
      return true;
    // EINTR and EAGAIN land here too.
    default:
      return false;
  }
}

}  // namespace pathgauge

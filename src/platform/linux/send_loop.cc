#include "platform/linux/send_loop.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/linux/sockaddr.h"
#include "platform/linux/socket_errors.h"

namespace pathgauge {

Result<void> SendDatagram(Waiter& waiter, int fd, std::span<const uint8_t> msg, Ipv4 dst,
                          int icmpTries) {
  const sockaddr_in sa = ToSockaddr(dst, 0);
  for (;;) {
    if (waiter.Closed()) return ClosedError();
    const ssize_t n = sendto(fd, msg.data(), msg.size(), MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return Ok();
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Send buffer full: wait for room, or for Close, which must not be kept waiting.
      if (!waiter.WaitWritable(fd)) return ClosedError();
      continue;
    }
    if (IsIcmpErrno(err) && --icmpTries > 0) continue;
    return ErrnoError("sendto " + dst.ToString(), err);
  }
}

}  // namespace pathgauge

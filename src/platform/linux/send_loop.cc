#include "platform/linux/send_loop.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/errno_error.h"
#include "platform/linux/sockaddr.h"

namespace pathgauge {

void PutTtl(msghdr& mh, std::span<uint8_t, kTtlControlSize> control, int ttl) {
  mh.msg_control = control.data();
  mh.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&mh);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_TTL;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &ttl, sizeof ttl);
}

Result<SteadyTime> SendDatagram(Waiter& waiter, int fd, std::span<const uint8_t> msg, Ipv4 dst,
                                int ttl, int icmpTries, TransmitStamper* stamper) {
  sockaddr_in sa = ToSockaddr(dst, 0);
  iovec iov{const_cast<uint8_t*>(msg.data()), msg.size()};
  alignas(cmsghdr) uint8_t control[kTtlControlSize] = {};
  msghdr mh{};
  mh.msg_name = &sa;
  mh.msg_namelen = sizeof sa;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  if (ttl > 0) PutTtl(mh, control, ttl);  // else the socket's own
  for (;;) {
    if (waiter.Closed()) return ClosedError();
    const SteadyTime attempt = SystemClock().Now();
    if (sendmsg(fd, &mh, MSG_DONTWAIT) >= 0) return attempt;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Send buffer full: wait for room, or for Close, which must not be kept waiting.
      const bool room = waiter.WaitWritable(
          fd, [stamper] { return stamper != nullptr && stamper->DropQueued(); });
      if (!room) return ClosedError();
      continue;
    }
    if (IsIcmpErrno(err) && --icmpTries > 0) continue;
    return ErrnoError("sendto " + dst.ToString(), err);
  }
}

}  // namespace pathgauge

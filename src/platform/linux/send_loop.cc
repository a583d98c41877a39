#include "platform/linux/send_loop.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/errno_error.h"
#include "platform/linux/sockaddr.h"

namespace pathgauge {

void PutSendControl(msghdr& mh, std::span<uint8_t, kSendControlSize> control, int ttl,
                    std::optional<uint32_t> stampId) {
#ifdef SCM_TS_OPT_ID
  constexpr int kScmTsOptId = SCM_TS_OPT_ID;
#else
  constexpr int kScmTsOptId = 81;  // Linux 6.13's, where the C library's headers are older
#endif
  mh.msg_control = control.data();
  mh.msg_controllen = 0;
  if (ttl <= 0 && !stampId) {
    mh.msg_control = nullptr;
    return;
  }
  // The full size for now, since CMSG_FIRSTHDR and CMSG_NXTHDR check against it; cut to the bytes
  // used at the end.
  mh.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&mh);
  size_t used = 0;
  if (ttl > 0) {
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_TTL;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &ttl, sizeof ttl);
    used += CMSG_SPACE(sizeof(int));
    // CMSG_NXTHDR may look at the next header's length, so `control` should come in zeroed, as
    // SendDatagram's does.
    c = CMSG_NXTHDR(&mh, c);
  }
  if (stampId) {
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = kScmTsOptId;
    c->cmsg_len = CMSG_LEN(sizeof(uint32_t));
    std::memcpy(CMSG_DATA(c), &*stampId, sizeof(uint32_t));
    used += CMSG_SPACE(sizeof(uint32_t));
  }
  // The kernel walks this many bytes and rejects a zeroed header with EINVAL. With CMSG_SPACE(4)
  // at 24 bytes, one message gives 24 and both give 48.
  mh.msg_controllen = used;
}

Result<SteadyTime> SendDatagram(Waiter& waiter, int fd, std::span<const uint8_t> msg, Ipv4 dst,
                                int ttl, int icmpTries, TransmitStamper* stamper,
                                std::optional<uint32_t> stampId) {
  sockaddr_in sa = ToSockaddr(dst, 0);
  iovec iov{const_cast<uint8_t*>(msg.data()), msg.size()};
  alignas(cmsghdr) uint8_t control[kSendControlSize] = {};
  msghdr mh{};
  mh.msg_name = &sa;
  mh.msg_namelen = sizeof sa;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  // A time-to-live of 0 leaves the socket's own.
  PutSendControl(mh, control, ttl, stampId);
  for (;;) {
    if (waiter.Closed()) return ClosedError();
    // Read anew on each pass and before the send, so that time spent waiting for room is not
    // counted.
    const SteadyTime attempt = SystemClock().Now();
    if (sendmsg(fd, &mh, MSG_DONTWAIT) >= 0) return attempt;
    // Kept at once, as later calls may overwrite errno.
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Send buffer full: wait for room, or for Close, which must not be kept waiting.
      const bool room = waiter.WaitWritable(
          fd, [stamper] { return stamper != nullptr && stamper->DropQueued(); });
      if (!room) return ClosedError();
      continue;
    }
    // Only ICMP errors use up a try: with 3, two are retried and the third is returned; with 1,
    // the first is.
    if (IsIcmpErrno(err) && --icmpTries > 0) continue;
    return ErrnoError("sendto " + dst.ToString(), err);
  }
}

}  // namespace pathgauge

// The datagram kind of ICMP socket (SOCK_DGRAM, "ping socket": needs the user's group in
// net.ipv4.ping_group_range). No IPv4 header arrives, and the kernel writes the socket's local
// port into the identifier of every Echo Request and delivers only Echo Replies that carry it.
// Router errors (Time Exceeded, Destination Unreachable) never arrive as ordinary reads: with
// IP_RECVERR set they are queued on the socket's error queue, where recvmsg(MSG_ERRQUEUE) gives
// their type and code, the router's address and our Echo Request as it went out, and the
// kernel's transmit stamps of our sends come on the same queue.
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "platform/icmp_message.h"
#include "platform/linux/socket_parts.h"

namespace pathgauge {
namespace {

class DatagramSocket final : public LinuxProbeSocket {
 public:
  using LinuxProbeSocket::LinuxProbeSocket;

 private:
  Result<Batch> readBatch(std::span<Answer> out,
                          std::span<std::optional<int64_t>> arrived) override {
    // The error queue first (router errors), then the ordinary queue.
    Batch b;
    Result<void> errs = readErrorQueue(out, arrived, b);
    if (!errs.ok()) return errs.error();
    if (b.messages < out.size()) {
      const BatchReader::Read r = reader_.ReadOrdinary(fd_.get(), out.size() - b.messages);
      // A pending ICMP error reported on the wrong call: its message waits on the error queue.
      if (r.err != 0 && !IsIcmpErrno(r.err)) {
        if (b.messages == 0) return ErrnoError("recvmmsg", r.err);
      } else if (r.err == 0 && waiter_.Closed()) {
        if (b.messages == 0) return ClosedError();  // after shutdown a read gives 0 bytes at once
      } else {
        b.messages += r.got;
        keepAnswers(r.got, false, out, arrived, b);
      }
    }
    return b;
  }

  // The router quotes at most 576 bytes in all; our Echo Request is far shorter.
  static constexpr size_t kMaxOriginalBytes = 576;

  // Router errors from the error queue, as answers, and the transmit stamps among them into the
  // send records. Entries of other origins (local errors) are dropped, and so is an error whose
  // router the kernel does not name (it always does).
  Result<void> readErrorQueue(std::span<Answer> out, std::span<std::optional<int64_t>> arrived,
                              Batch& b) {
    while (b.messages < out.size()) {
      uint8_t original[kMaxOriginalBytes];
      alignas(cmsghdr) uint8_t control[512];
      iovec iov{original, sizeof original};
      msghdr mh = ReadHeader(iov, control);
      const ssize_t n = recvmsg(fd_.get(), &mh, MSG_ERRQUEUE | MSG_DONTWAIT);
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK || b.messages > 0) break;  // shown again later
        return ErrnoError("recvmsg MSG_ERRQUEUE", err);
      }
      const std::span<const uint8_t> echo(original, std::min<size_t>(n, sizeof original));
      for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
        if (c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
        sock_extended_err ee;
        std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
        if (ee.ee_origin == SO_EE_ORIGIN_TIMESTAMPING) {
          const std::optional<StampKey> key = sendKey();
          const std::optional<TransmitStamp> st = ReadTransmitStamp(
              mh, key == StampKey::kPacket ? echo : echo.first(0), key.value_or(StampKey::kId));
          if (st) stamp(*st);
          break;
        }
        if (ee.ee_origin != SO_EE_ORIGIN_ICMP) continue;
        ++b.messages;
        // The offender, the router that sent the error, follows the extended error.
        if (c->cmsg_len < CMSG_LEN(sizeof ee + sizeof(sockaddr_in))) break;
        sockaddr_in off;
        std::memcpy(&off, CMSG_DATA(c) + sizeof ee, sizeof off);
        if (off.sin_family != AF_INET) break;
        std::optional<Answer> a = ParseRouterError(ee.ee_type, echo, id_, ToIpv4(off));
        if (!a) break;
        arrived[b.answers] = WallStamp(mh);
        out[b.answers++] = *a;
        break;
      }
    }
    return Ok();
  }
};

}  // namespace

Result<std::unique_ptr<ProbeSocket>> OpenDatagramSocket(const ProbeSocketSettings& settings,
                                                        std::optional<StampKey> key) {
  Result<UniqueFd> fd = BindAny(SOCK_DGRAM);
  if (!fd.ok()) return fd.error();
  SetReceiveOptions(fd->get());
  // Bound to port 0, the kernel chose a free port; it is the identifier of our requests.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(fd->get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return ErrnoError("getsockname", errno);
  }
  const int on = 1;
  if (setsockopt(fd->get(), SOL_IP, IP_RECVERR, &on, sizeof on) != 0) {
    return ErrnoError("setsockopt IP_RECVERR", errno);
  }
  // The kernel's transmit stamps come on the same error queue as the router errors, which the
  // reader reads anyway; without them the send instant is the clock read right before the send.
  key = TurnOnTransmitStamps(fd->get(), key);
  Result<Waiter> waiter = Waiter::Open();
  if (!waiter.ok()) return waiter.error();
  return std::unique_ptr<ProbeSocket>(new DatagramSocket(
      LinuxProbeSocket::Parts{std::move(fd).value(), std::move(waiter).value(), TransmitStamper(),
                              key, ntohs(local.sin_port), 2, settings.clock}));
}

}  // namespace pathgauge

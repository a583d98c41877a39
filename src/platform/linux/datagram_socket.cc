#include "platform/linux/datagram_socket.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/icmp_message.h"
#include "platform/linux/batch_reader.h"
#include "platform/linux/errno_error.h"
#include "platform/linux/kernel_stamps.h"
#include "platform/linux/read_header.h"
#include "platform/linux/send_loop.h"
#include "platform/linux/sockaddr.h"
#include "platform/linux/socket_base.h"
#include "platform/linux/socket_options.h"
#include "platform/linux/transmit_stamper.h"
#include "platform/linux/unique_fd.h"
#include "platform/linux/waiter.h"

namespace pathgauge {
namespace {

// The bytes of a read are the ICMP message itself.
Result<std::span<const uint8_t>> AsIs(std::span<const uint8_t> bytes) { return bytes; }

class DatagramIcmpSocket final : public SocketBase {
 public:
  DatagramIcmpSocket(UniqueFd fd, Waiter waiter, uint16_t ident, std::optional<StampKey> key)
      : SocketBase(std::move(fd), std::move(waiter), PeerAddr::Kind::kIpPort, AsIs),
        ident_(ident),
        key_(key) {}

  std::optional<uint16_t> KernelIdentifier() const override { return ident_; }
  // KeepOnlyIdentifier: nothing to do, the socket only ever sees answers to its own port.

  Result<void> SendTo(std::span<const uint8_t> msg, Ipv4 dst) override {
    attemptAt_.reset();
    // Pending ICMP errors come out of sendto (see IsIcmpErrno): the first such failure was not
    // ours, and only a second one is reported.
    const std::optional<uint32_t> id = key_ ? StampIdOf(*key_, msg) : std::nullopt;
    Result<SteadyTime> sent = SendDatagram(waiter_, fd_.get(), msg, dst, ttl_, 2, nullptr, id);
    if (!sent.ok()) return sent.error();
    attemptAt_ = *sent;
    return Ok();
  }

  size_t TakeSendStamps(std::span<SendStamp> out) override {
    const size_t n = std::min(out.size(), sendStamps_.size());
    std::copy_n(sendStamps_.begin(), n, out.begin());
    sendStamps_.erase(sendStamps_.begin(), sendStamps_.begin() + static_cast<ptrdiff_t>(n));
    return n;
  }
  bool StampsSends() const override { return key_.has_value(); }

  Result<size_t> ReceiveBatch(std::span<ReceiveSlot> slots) override {
    return receive(slots, [this](std::span<ReceiveSlot> fitted) -> Result<size_t> {
      // The error queue first (router errors), then the ordinary queue.
      Result<size_t> errs = readErrorQueue(fitted);
      if (!errs.ok()) return errs.error();
      size_t got = *errs;
      if (got < fitted.size()) {
        const BatchReader::Read r = reader_.ReadOrdinary(fd_.get(), fitted, got);
        // A pending ICMP error reported on the wrong call: its message waits on the error queue.
        if (r.err != 0 && !IsIcmpErrno(r.err)) {
          if (got == 0) return ErrnoError("recvmmsg", r.err);
        } else if (r.err == 0 && waiter_.Closed()) {
          if (got == 0) return ClosedError();  // after shutdown a read gives 0 bytes at once
        } else {
          got += r.kept;
        }
      }
      reader_.FinishBatch(fitted, got);
      return got;
    });
  }

 private:
  // The router quotes at most 576 bytes in all; our Echo Request is far shorter.
  static constexpr size_t kMaxOriginal = 576;

  // Router errors from the error queue, each rebuilt as the ICMP message the router sent, into
  // the first slots: how many, 0 when the queue holds none. Entries of other origins (local
  // errors) are dropped.
  Result<size_t> readErrorQueue(std::span<ReceiveSlot> slots) {
    size_t got = 0;
    std::span<std::optional<int64_t>> stamps = reader_.Stamps();
    while (got < slots.size()) {
      uint8_t original[kMaxOriginal];
      sockaddr_in dst{};
      alignas(cmsghdr) uint8_t control[512];
      iovec iov{original, sizeof original};
      msghdr mh = ReadHeader(iov, control, &dst, sizeof dst);
      const ssize_t n = recvmsg(fd_.get(), &mh, MSG_ERRQUEUE | MSG_DONTWAIT);
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (got > 0) break;  // keep what we have; the error shows again on the next read
        return ErrnoError("recvmsg MSG_ERRQUEUE", err);
      }
      for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
        if (c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
        sock_extended_err ee;
        std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
        if (ee.ee_origin == SO_EE_ORIGIN_TIMESTAMPING) {
          // A transmit stamp of ours, kept until the reader takes it (right after this read).
          const size_t len = std::min(static_cast<size_t>(n), sizeof original);
          std::optional<SendStamp> st = ReadTransmitStamp(
              mh, {original, key_ == StampKey::kPacket ? len : 0}, key_.value_or(StampKey::kId));
          if (st && sendStamps_.size() < kMostSendStamps) sendStamps_.push_back(*st);
          break;
        }
        if (ee.ee_origin != SO_EE_ORIGIN_ICMP) continue;

        PeerAddr from;
        from.kind = PeerAddr::Kind::kOther;
        from.text = "unknown";
        // The offender, the router that sent the error, follows the extended error.
        if (c->cmsg_len >= CMSG_LEN(sizeof ee + sizeof(sockaddr_in))) {
          sockaddr_in off;
          std::memcpy(&off, CMSG_DATA(c) + sizeof ee, sizeof off);
          if (off.sin_family == AF_INET) {
            from.kind = PeerAddr::Kind::kIp;
            from.ip = ToIpv4(off);
            from.text.clear();
          }
        }
        // msg_name is where our Echo Request was going.
        std::array<uint8_t, 4> to{};
        if (mh.msg_namelen >= sizeof dst && dst.sin_family == AF_INET) to = ToIpv4(dst).octets;
        const size_t originalLen = std::min(static_cast<size_t>(n), sizeof original);
        ReceiveSlot& out = slots[got];
        const std::vector<uint8_t> rebuilt =
            RebuildIcmpError(ee.ee_type, ee.ee_code, {original, originalLen}, to);
        out.got.size = std::min(rebuilt.size(), out.buf.size());
        std::copy_n(rebuilt.begin(), out.got.size, out.buf.begin());
        out.got.from = std::move(from);
        stamps[got] = WallStamp(mh);
        ++got;
        break;
      }
    }
    return got;
  }

  const uint16_t ident_;
  // How the transmit stamps name their probes; nothing where the socket has none.
  const std::optional<StampKey> key_;
  // Transmit stamps the error queue held, for TakeSendStamps; only the reader touches them.
  static constexpr size_t kMostSendStamps = 1024;
  std::vector<SendStamp> sendStamps_;
};

}  // namespace

Result<std::unique_ptr<IcmpSocket>> OpenDatagramIcmpSocket(std::optional<StampKey> key) {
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
  if (AskForTransmitStamps(fd->get(), StampKey::kPacket)) {
    if (!key) key = StampKeyOf(fd->get());
    if (*key == StampKey::kId && !AskForTransmitStamps(fd->get(), StampKey::kId)) key.reset();
  } else {
    key.reset();
  }
  Result<Waiter> waiter = Waiter::Open();
  if (!waiter.ok()) return waiter.error();
  return std::unique_ptr<IcmpSocket>(new DatagramIcmpSocket(
      std::move(fd).value(), std::move(waiter).value(), ntohs(local.sin_port), key));
}

}  // namespace pathgauge

#include "platform/linux/transmit_stamper.h"

#include <linux/filter.h>
#include <linux/icmp.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/linux/identifier_filter.h"
#include "platform/linux/read_header.h"
#include "platform/linux/send_loop.h"
#include "platform/linux/sockaddr.h"

namespace pathgauge {
StampKey StampKeyOf(int fd) {
  // A send that only probes (MSG_PROBE: no packet is made) with an id fails with EINVAL where
  // the kernel does not know the control message, and that check comes before any other that
  // could fail it.
  constexpr int kMsgProbe = 0x10;  // MSG_PROBE: the C library's headers name it MSG_PROXY
  const uint8_t echo[8] = {8, 0, 0, 0, 0, 0, 0, 1};
  sockaddr_in to = ToSockaddr(Ipv4{{127, 0, 0, 1}}, 0);
  iovec iov{const_cast<uint8_t*>(echo), sizeof echo};
  msghdr mh{};
  mh.msg_name = &to;
  mh.msg_namelen = sizeof to;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  alignas(cmsghdr) uint8_t control[kSendControlSize] = {};
  PutSendControl(mh, control, 0, uint32_t{1});
  const bool takesIds = sendmsg(fd, &mh, kMsgProbe | MSG_DONTWAIT) >= 0 || errno != EINVAL;
  return takesIds ? StampKey::kId : StampKey::kPacket;
}

std::optional<uint32_t> StampIdOf(StampKey key, std::span<const uint8_t> msg) {
  if (key != StampKey::kId || msg.size() < 8) return std::nullopt;
  return static_cast<uint32_t>(msg[6]) << 8 | msg[7];  // the Echo Request's sequence number
}

bool AskForTransmitStamps(int fd, StampKey key) {
  int stamps = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID;
  // Named by the id, a stamp needs nothing of the packet, which then is not copied back.
  if (key == StampKey::kId) stamps |= SOF_TIMESTAMPING_OPT_TSONLY;
  return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &stamps, sizeof stamps) == 0;
}

TransmitStamper TransmitStamper::Open(std::optional<StampKey> key) {
  UniqueFd fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!fd.valid()) return TransmitStamper(std::move(fd), StampKey::kPacket);
  // Every type below 32 is dropped before it is even copied for this socket; the filter drops
  // the rest.
  const icmp_filter types{~uint32_t{0}};
  // The filter is locked, as the reading socket's is.
  if (setsockopt(fd.get(), SOL_RAW, ICMP_FILTER, &types, sizeof types) != 0 ||
      !AttachFilter(fd.get(), {BPF_STMT(BPF_RET | BPF_K, 0)}).ok()) {
    return TransmitStamper(UniqueFd(), StampKey::kPacket);
  }
  // The probe for ids needs OPT_ID asked for first.
  if (!AskForTransmitStamps(fd.get(), StampKey::kPacket)) {
    return TransmitStamper(UniqueFd(), StampKey::kPacket);
  }
  if (!key) key = StampKeyOf(fd.get());
  if (*key == StampKey::kId && !AskForTransmitStamps(fd.get(), StampKey::kId)) {
    return TransmitStamper(UniqueFd(), StampKey::kPacket);
  }
  return TransmitStamper(std::move(fd), *key);
}

size_t TransmitStamper::Drain(std::span<SendStamp> out) {
  constexpr size_t kBatch = 16;
  // The copy of the packet, where one comes: link-layer and IPv4 header and our Echo Request.
  constexpr size_t kPacketRoom = 128;
  alignas(8) uint8_t packets[kBatch][kPacketRoom];
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  alignas(cmsghdr) uint8_t control[kBatch][256];
  size_t n = 0;
  while (n < out.size()) {
    const size_t want = std::min(kBatch, out.size() - n);
    for (size_t i = 0; i < want; ++i) {
      iov[i] = key_ == StampKey::kId ? iovec{nullptr, 0} : iovec{packets[i], kPacketRoom};
      msgs[i].msg_hdr = ReadHeader(iov[i], control[i]);
      msgs[i].msg_len = 0;
    }
    const int got = recvmmsg(fd_.get(), msgs.data(), static_cast<unsigned>(want),
                             MSG_ERRQUEUE | MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;  // none left, or nothing this socket can give
    }
    for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
      const size_t len = std::min<size_t>(msgs[i].msg_len, kPacketRoom);
      const std::span<const uint8_t> packet(packets[i], key_ == StampKey::kId ? 0 : len);
      if (std::optional<SendStamp> stamp = ReadTransmitStamp(msgs[i].msg_hdr, packet, key_)) {
        out[n++] = *stamp;
      }
    }
    if (static_cast<size_t>(got) < want) break;
  }
  return n;
}

bool TransmitStamper::DropQueued() {
  bool any = false;
  for (;;) {
    alignas(cmsghdr) uint8_t control[256];
    iovec iov{nullptr, 0};
    msghdr mh = ReadHeader(iov, control);
    if (recvmsg(fd_.get(), &mh, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      if (errno == EINTR) continue;
      return any;
    }
    any = true;
  }
}

}  // namespace pathgauge

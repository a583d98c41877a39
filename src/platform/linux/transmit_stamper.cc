#include "platform/linux/transmit_stamper.h"

#include <linux/filter.h>
#include <linux/icmp.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/linux/identifier_filter.h"
#include "platform/linux/read_header.h"

namespace pathgauge {

TransmitStamper TransmitStamper::Open() {
  UniqueFd fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!fd.valid()) return TransmitStamper(std::move(fd));
  // Every type below 32 is dropped before it is even copied for this socket; the filter drops
  // the rest.
  const icmp_filter types{~uint32_t{0}};
  const int stamps = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
                     SOF_TIMESTAMPING_OPT_ID | SOF_TIMESTAMPING_OPT_TSONLY;
  // The filter is locked, as the reading socket's is.
  if (setsockopt(fd.get(), SOL_RAW, ICMP_FILTER, &types, sizeof types) != 0 ||
      !AttachFilter(fd.get(), {BPF_STMT(BPF_RET | BPF_K, 0)}).ok() ||
      setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPING, &stamps, sizeof stamps) != 0) {
    return TransmitStamper(UniqueFd());
  }
  return TransmitStamper(std::move(fd));
}

size_t TransmitStamper::Drain(std::span<SendStamp> out) {
  constexpr size_t kBatch = 16;
  // With OPT_TSONLY an entry has no data, only its control messages.
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  alignas(cmsghdr) uint8_t control[kBatch][256];
  std::array<int64_t, 64> wallStorage{};  // each stamp's wall-clock nanoseconds, until the pair
  std::span<int64_t> walls(wallStorage);
  if (out.size() < walls.size()) walls = walls.first(out.size());
  size_t n = 0;
  while (n < walls.size()) {
    const size_t want = std::min(kBatch, walls.size() - n);
    for (size_t i = 0; i < want; ++i) {
      iov[i] = iovec{nullptr, 0};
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
      const std::optional<TransmitStamp> stamp = ReadTransmitStamp(msgs[i].msg_hdr);
      if (!stamp) continue;
      out[n].send = stamp->key;
      walls[n] = stamp->wallNs;
      ++n;
    }
    if (static_cast<size_t>(got) < want) break;
  }
  // The pair is read after the stamps: one the wall clock was stepped since the last drain would
  // be off by the step.
  const std::optional<ClockPair> clocks = clock_.After();
  if (!clocks) return 0;
  for (size_t i = 0; i < n; ++i) out[i].at = clocks->ToSteady(walls[i]);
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

#include "platform/linux/transmit_stamper.h"

#include <linux/filter.h>
#include <linux/icmp.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

bool TransmitStamper::next(std::optional<TransmitStamp>& stamp) {
  for (;;) {
    // With OPT_TSONLY an entry has no data, only its control messages.
    alignas(cmsghdr) uint8_t control[256];
    iovec iov{nullptr, 0};
    msghdr mh = ReadHeader(iov, control);
    if (recvmsg(fd_.get(), &mh, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      if (errno == EINTR) continue;
      return false;  // none left, or nothing this socket can give
    }
    stamp = ReadTransmitStamp(mh);
    return true;
  }
}

std::optional<SteadyTime> TransmitStamper::Take() {
  // The count the kernel gave this send. Kernels that take the count back from a send that
  // failed count only the packets that left; where one does not, its counts run ahead of ours
  // after a full send buffer, and the first stamp counted at or after ours is taken as ours and
  // puts the count right again. (Only a late stamp of the send before, on such a kernel, could
  // pass for ours then; it left just before ours, behind the same queue.)
  const uint32_t ours = nextKey_++;
  std::optional<int64_t> wall;
  std::optional<TransmitStamp> stamp;
  while (next(stamp)) {
    if (!stamp) continue;
    if (static_cast<int32_t>(stamp->key - ours) < 0) continue;  // late, for an earlier send
    nextKey_ = stamp->key + 1;
    wall = stamp->wallNs;
    break;
  }
  const std::optional<ClockPair> clocks = clock_.After();
  if (!wall || !clocks) return std::nullopt;
  return clocks->ToSteady(*wall);
}

bool TransmitStamper::DropQueued() {
  std::optional<TransmitStamp> stamp;
  bool any = false;
  while (next(stamp)) any = true;
  return any;
}

}  // namespace pathgauge

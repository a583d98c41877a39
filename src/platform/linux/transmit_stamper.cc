#include "platform/linux/transmit_stamper.h"

#include <linux/filter.h>
#include <linux/icmp.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/linux/kernel_stamps.h"
#include "platform/linux/read_header.h"

namespace pathgauge {

TransmitStamper TransmitStamper::Open() {
  UniqueFd fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!fd.valid()) return TransmitStamper(std::move(fd));
  // Every type below 32 is dropped before it is even copied for this socket; the filter drops
  // the rest.
  const icmp_filter types{~uint32_t{0}};
  sock_filter dropAll = BPF_STMT(BPF_RET | BPF_K, 0);
  const sock_fprog prog{1, &dropAll};
  const int stamps = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  if (setsockopt(fd.get(), SOL_RAW, ICMP_FILTER, &types, sizeof types) != 0 ||
      setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0 ||
      setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPING, &stamps, sizeof stamps) != 0) {
    return TransmitStamper(UniqueFd());
  }
  return TransmitStamper(std::move(fd));
}

std::optional<SteadyTime> TransmitStamper::Take(std::span<const uint8_t> msg) {
  std::optional<int64_t> wall;
  for (;;) {
    uint8_t data[256];
    alignas(cmsghdr) uint8_t control[256];
    iovec iov{data, sizeof data};
    msghdr mh = ReadHeader(iov, control);
    const ssize_t n = recvmsg(fd_.get(), &mh, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // none left, or nothing this socket can give
    }
    const uint8_t* begin = data;
    const uint8_t* end = data + std::min(static_cast<size_t>(n), sizeof data);
    if (std::search(begin, end, msg.data(), msg.data() + msg.size()) == end) continue;
    wall = WallStamp(mh);
    break;  // stamps come in the order of the sends: none of a later one can be there yet
  }
  if (!wall) return std::nullopt;
  return ClockPair::Now().ToSteady(*wall);
}

}  // namespace pathgauge

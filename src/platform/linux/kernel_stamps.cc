#include "platform/linux/kernel_stamps.h"

#include <cstring>
#include <ctime>

namespace pathgauge {
namespace {

int64_t Nanoseconds(const timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<int64_t>(ts.tv_nsec);
}

}  // namespace

std::optional<int64_t> WallStamp(const msghdr& mh) {
  for (const cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&mh), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type != SCM_TIMESTAMPNS && c->cmsg_type != SCM_TIMESTAMPING) continue;
    if (c->cmsg_len < CMSG_LEN(sizeof(timespec))) continue;
    timespec ts;
    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
    const int64_t ns = Nanoseconds(ts);
    if (ns > 0) return ns;  // zero: the kernel had no stamp to give
  }
  return std::nullopt;
}

ClockPair ClockPair::Now() {
  timespec steady{}, wall{};
  clock_gettime(CLOCK_MONOTONIC, &steady);  // the clock behind std::chrono::steady_clock
  clock_gettime(CLOCK_REALTIME, &wall);
  return ClockPair(Nanoseconds(steady), Nanoseconds(wall));
}

}  // namespace pathgauge

#include "platform/linux/kernel_stamps.h"

#include <linux/errqueue.h>
#include <netinet/in.h>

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

std::optional<TransmitStamp> ReadTransmitStamp(const msghdr& mh) {
  std::optional<uint32_t> key;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&mh), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
    if (c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
    sock_extended_err ee;
    std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
    // ee_info tells which point of the way the stamp was taken at: SND, as the device got it.
    if (ee.ee_origin != SO_EE_ORIGIN_TIMESTAMPING || ee.ee_info != SCM_TSTAMP_SND) continue;
    key = ee.ee_data;
  }
  const std::optional<int64_t> wall = WallStamp(mh);
  if (!key || !wall) return std::nullopt;
  return TransmitStamp{*key, *wall};
}

ClockPair ClockPair::Now() {
  // The wall reading between two steady ones, which it is paired with the middle of. A thread
  // pre-empted in between would pair readings far apart, and a gap so wrong would make the next
  // stamps look stepped: a wide bracket is read again, a few times at most.
  constexpr int64_t kTight = 20'000;
  std::optional<ClockPair> best;
  int64_t bestWidth = 0;
  for (int i = 0; i < 3; ++i) {
    timespec before{}, wall{}, after{};
    clock_gettime(CLOCK_MONOTONIC, &before);  // the clock behind std::chrono::steady_clock
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &after);
    const int64_t width = Nanoseconds(after) - Nanoseconds(before);
    if (!best || width < bestWidth) {
      best = ClockPair(Nanoseconds(before) + width / 2, Nanoseconds(wall));
      bestWidth = width;
    }
    if (width <= kTight) break;
  }
  return *best;
}

std::optional<ClockPair> StampClock::After() {
  const ClockPair now = read_();
  const int64_t moved = now.gapNs() - before_.gapNs();
  before_ = now;
  if (moved > kMaxGapMoveNs || moved < -kMaxGapMoveNs) return std::nullopt;
  return now;
}

}  // namespace pathgauge

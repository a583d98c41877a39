#include "platform/linux/kernel_stamps.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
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

std::optional<int64_t> EchoSeqInPacket(std::span<const uint8_t> p) {
  // The link-layer header in front is the device's (14 bytes on Ethernet and loopback); the
  // first place that holds an IPv4 header of an ICMP datagram, the rest of the packet long or
  // less (padding), with an Echo Request behind it, is ours.
  constexpr size_t kMostLinkHeader = 64;
  for (size_t o = 0; o <= kMostLinkHeader && o + 28 <= p.size(); ++o) {
    if ((p[o] >> 4) != 4) continue;
    const size_t h = static_cast<size_t>(p[o] & 0x0F) * 4;
    const size_t total = static_cast<size_t>(p[o + 2]) << 8 | p[o + 3];
    if (h < 20 || p[o + 9] != IPPROTO_ICMP || total < h + 8 || o + total > p.size()) continue;
    if (p[o + h] != 8 || p[o + h + 1] != 0) continue;  // an Echo Request, code 0
    return static_cast<int64_t>(p[o + h + 6]) << 8 | p[o + h + 7];
  }
  return std::nullopt;
}

std::optional<SendStamp> ReadTransmitStamp(const msghdr& mh, std::span<const uint8_t> packet,
                                           StampKey key) {
  std::optional<uint32_t> id;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&mh), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
    if (c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
    sock_extended_err ee;
    std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
    // ee_info tells which point of the way the stamp was taken at: SND, as the device got it.
    if (ee.ee_origin != SO_EE_ORIGIN_TIMESTAMPING || ee.ee_info != SCM_TSTAMP_SND) continue;
    id = ee.ee_data;
  }
  const std::optional<int64_t> wall = WallStamp(mh);
  if (!id || !wall) return std::nullopt;
  std::optional<int64_t> seq;
  if (key == StampKey::kId) {
    if (*id >= 1 && *id <= 0xFFFF) seq = *id;
  } else {
    seq = EchoSeqInPacket(packet);  // the kernel's own count says nothing we can trust
  }
  if (!seq) return std::nullopt;
  return SendStamp{*seq, *wall};
}

ClockPair ClockPair::Now() {
  // The wall reading between two steady ones, which it is paired with the middle of. A thread
  // pre-empted in between would pair readings far apart: a wide bracket is read again, a few
  // times at most.
  constexpr int64_t kTight = 2'000;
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

WallClockWatch::WallClockWatch(Reader read, bool setTimer)
    : read_(read), lastGapNs_(read().gapNs()) {
  if (!setTimer) return;
  timer_ = UniqueFd(timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
  if (timer_.valid() && !arm()) timer_ = UniqueFd();
}

bool WallClockWatch::arm() {
  // Due in the far future, absolute on the wall clock: it never fires, and only a setting of
  // the clock ends it.
  itimerspec due{};
  due.it_value.tv_sec = 8'000'000'000;
  return timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &due,
                         nullptr) == 0;
}

bool WallClockWatch::clockWasSet() {
  if (!timer_.valid()) return true;
  uint64_t ticks = 0;
  if (read(timer_.get(), &ticks, sizeof ticks) >= 0 || errno != ECANCELED) return false;
  (void)arm();
  return true;
}

WallCheck WallClockWatch::Check() {
  const ClockPair now = read_();
  auto quiet = [&now](int64_t last) {
    const int64_t moved = now.gapNs() - last;
    return moved <= kQuietNs && moved >= -kQuietNs;
  };
  // Where the gap is still where a look left it, the count that look stored with it holds, and
  // no lock is needed: the usual case, at every probe. The count is stored before the gap.
  if (quiet(lastGapNs_.load(std::memory_order_acquire))) {
    return WallCheck{sets_.load(std::memory_order_relaxed), now.gapNs()};
  }
  std::lock_guard<std::mutex> lock(m_);
  if (!quiet(lastGapNs_.load(std::memory_order_relaxed))) {
    if (clockWasSet()) sets_.fetch_add(1, std::memory_order_relaxed);
    lastGapNs_.store(now.gapNs(), std::memory_order_release);
  }
  return WallCheck{sets_.load(std::memory_order_relaxed), now.gapNs()};
}

}  // namespace pathgauge

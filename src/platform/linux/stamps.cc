#include "platform/linux/stamps.h"

#include <linux/errqueue.h>
#include <linux/filter.h>
#include <linux/icmp.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/linux/socket_parts.h"

namespace pathgauge {
namespace {

int64_t nanoseconds(const timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<int64_t>(ts.tv_nsec);
}

// Whether a send on the ICMP socket `fd` may give its transmit stamp an id of its own
// (SCM_TS_OPT_ID).
StampKey stampKeyOf(int fd) {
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

}  // namespace

std::optional<int64_t> WallStamp(const msghdr& mh) {
  for (const cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&mh), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type != SCM_TIMESTAMPNS && c->cmsg_type != SCM_TIMESTAMPING) continue;
    if (c->cmsg_len < CMSG_LEN(sizeof(timespec))) continue;
    timespec ts;
    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
    const int64_t ns = nanoseconds(ts);
    if (ns > 0) return ns;  // zero: the kernel had no stamp to give
  }
  return std::nullopt;
}

std::optional<uint16_t> EchoSeqInPacket(std::span<const uint8_t> p) {
  // The link-layer header in front is the device's (14 bytes on Ethernet and loopback); the
  // first place that holds an IPv4 header of an ICMP datagram, the rest of the packet long or
  // less (padding), with an Echo Request behind it, is ours.
  constexpr size_t kMostLinkHeaderBytes = 64;
  for (size_t o = 0; o <= kMostLinkHeaderBytes && o + 28 <= p.size(); ++o) {
    if ((p[o] >> 4) != 4) continue;
    const size_t h = static_cast<size_t>(p[o] & 0x0F) * 4;
    const size_t total = static_cast<size_t>(p[o + 2]) << 8 | p[o + 3];
    if (h < 20 || p[o + 9] != IPPROTO_ICMP || total < h + 8 || o + total > p.size()) continue;
    if (p[o + h] != 8 || p[o + h + 1] != 0) continue;  // an Echo Request, code 0
    return static_cast<uint16_t>(p[o + h + 6] << 8 | p[o + h + 7]);
  }
  return std::nullopt;
}

std::optional<TransmitStamp> ReadTransmitStamp(const msghdr& mh, std::span<const uint8_t> packet,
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
  std::optional<uint16_t> seq;
  if (key == StampKey::kId) {
    if (*id >= 1 && *id <= 0xFFFF) seq = static_cast<uint16_t>(*id);
  } else {
    seq = EchoSeqInPacket(packet);  // the kernel's own count says nothing we can trust
  }
  if (!seq) return std::nullopt;
  return TransmitStamp{*seq, *wall};
}

ClockPair ClockPair::Now() {
  // The wall reading between two steady ones, which it is paired with the middle of. A thread
  // pre-empted in between would pair readings far apart: a wide bracket is read again, a few
  // times at most.
  constexpr int64_t kTightNs = 2'000;
  std::optional<ClockPair> best;
  int64_t bestWidth = 0;
  for (int i = 0; i < 3; ++i) {
    timespec before{}, wall{}, after{};
    clock_gettime(CLOCK_MONOTONIC, &before);  // the clock behind std::chrono::steady_clock
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &after);
    const int64_t width = nanoseconds(after) - nanoseconds(before);
    if (!best || width < bestWidth) {
      best = ClockPair{nanoseconds(before) + width / 2, nanoseconds(wall)};
      bestWidth = width;
    }
    if (width <= kTightNs) break;
  }
  return *best;
}

WallClockWatch::WallClockWatch(Reader read, bool setTimer)
    : read_(read), lastGapNs_(read().GapNs()) {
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
    const int64_t moved = now.GapNs() - last;
    return moved <= kQuietNs && moved >= -kQuietNs;
  };
  // Where the gap is still where a look left it, the count that look stored with it holds, and
  // no lock is needed: the usual case, at every probe. The count is stored before the gap.
  if (quiet(lastGapNs_.load(std::memory_order_acquire))) {
    return WallCheck{sets_.load(std::memory_order_relaxed), now.GapNs()};
  }
  std::lock_guard<std::mutex> lock(m_);
  if (!quiet(lastGapNs_.load(std::memory_order_relaxed))) {
    if (clockWasSet()) sets_.fetch_add(1, std::memory_order_relaxed);
    lastGapNs_.store(now.GapNs(), std::memory_order_release);
  }
  return WallCheck{sets_.load(std::memory_order_relaxed), now.GapNs()};
}

std::optional<StampKey> TurnOnTransmitStamps(int fd, std::optional<StampKey> key) {
  int stamps = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID;
  auto ask = [fd, &stamps] {
    return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &stamps, sizeof stamps) == 0;
  };
  // The probe for ids needs OPT_ID asked for first.
  if (!ask()) return std::nullopt;
  if (!key) key = stampKeyOf(fd);
  // Named by the id, a stamp needs nothing of the packet, which then is not copied back.
  stamps |= SOF_TIMESTAMPING_OPT_TSONLY;
  if (*key == StampKey::kId && !ask()) return std::nullopt;
  return key;
}

TransmitStamper TransmitStamper::Open(std::optional<StampKey> key) {
  UniqueFd fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  // Every type below 32 is dropped before it is even copied for this socket; the filter, locked
  // as the reading socket's is, drops the rest.
  const icmp_filter types{~uint32_t{0}};
  if (!fd.valid() || setsockopt(fd.get(), SOL_RAW, ICMP_FILTER, &types, sizeof types) != 0 ||
      !AttachFilter(fd.get(), {BPF_STMT(BPF_RET | BPF_K, 0)}).ok()) {
    return TransmitStamper();
  }
  const std::optional<StampKey> inForce = TurnOnTransmitStamps(fd.get(), key);
  if (!inForce) return TransmitStamper();
  return TransmitStamper(std::move(fd), *inForce);
}

size_t TransmitStamper::Drain(std::span<TransmitStamp> out) {
  constexpr size_t kBatch = 16;
  // The copy of the packet, where one comes: link-layer and IPv4 header and our Echo Request.
  constexpr size_t kPacketRoomBytes = 128;
  alignas(8) uint8_t packets[kBatch][kPacketRoomBytes];
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  alignas(cmsghdr) uint8_t control[kBatch][256];
  size_t n = 0;
  while (n < out.size()) {
    const size_t want = std::min(kBatch, out.size() - n);
    for (size_t i = 0; i < want; ++i) {
      iov[i] = key_ == StampKey::kId ? iovec{nullptr, 0} : iovec{packets[i], kPacketRoomBytes};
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
      const size_t len = std::min<size_t>(msgs[i].msg_len, kPacketRoomBytes);
      const std::span<const uint8_t> packet(packets[i], key_ == StampKey::kId ? 0 : len);
      if (std::optional<TransmitStamp> stamp = ReadTransmitStamp(msgs[i].msg_hdr, packet, key_)) {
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

void SendRecords::Record(uint16_t seq, SteadyTime sent, WallCheck clocks) {
  Slot& s = slots_[seq % kSlots];
  // Odd first, each field a release after it: a reader that sees any new field sees the odd
  // count, or a newer one, when it looks again.
  const uint64_t v = s.version.load(std::memory_order_relaxed);
  s.version.store(v | 1, std::memory_order_relaxed);
  s.seq.store(seq, std::memory_order_release);
  s.sentNs.store(sent.time_since_epoch().count(), std::memory_order_release);
  s.gapNs.store(clocks.gapNs, std::memory_order_release);
  s.sets.store(clocks.sets, std::memory_order_release);
  s.version.store((v | 1) + 1, std::memory_order_release);
}

std::optional<SendRecord> SendRecords::read(uint16_t seq) const {
  const Slot& s = slots_[seq % kSlots];
  for (;;) {
    const uint64_t v = s.version.load(std::memory_order_acquire);
    if (v == 0) return std::nullopt;
    if ((v & 1) != 0) continue;  // the sender is writing it: a few stores
    const uint32_t held = s.seq.load(std::memory_order_acquire);
    SendRecord r;
    r.sent = SteadyTime(Duration(s.sentNs.load(std::memory_order_acquire)));
    r.clocks.gapNs = s.gapNs.load(std::memory_order_acquire);
    r.clocks.sets = s.sets.load(std::memory_order_acquire);
    if (s.version.load(std::memory_order_relaxed) != v) continue;
    if (held != seq) return std::nullopt;  // another probe sharing the slot
    return r;
  }
}

void SendRecords::Stamp(const TransmitStamp& stamp) {
  const std::optional<SendRecord> r = read(stamp.seq);
  if (r) stamps_[stamp.seq % kSlots] = Stamped{r->sent.time_since_epoch().count(), stamp.wallNs};
}

std::optional<SendRecord> SendRecords::Find(uint16_t seq) const {
  std::optional<SendRecord> r = read(seq);
  if (!r) return r;
  // A stamp taken for an earlier send of the slot is not this one's.
  const Stamped& st = stamps_[seq % kSlots];
  if (st.sentNs == r->sent.time_since_epoch().count()) r->wallNs = st.wallNs;
  return r;
}

std::optional<Duration> RoundTrip(const SendRecord& sent, const Arrival& at) {
  // The longest the probe can have been on its way: from the steady reading before the send to
  // the one after the read.
  const Duration span = at.now - sent.sent;
  if (at.wallNs) {
    // One clock, the wall clock, at both ends: the kernel's transmit stamp, or else the reading
    // right before the send (the steady one and the wall clock's gap to it, looked at just
    // before).
    const int64_t sentWall =
        sent.wallNs != 0 ? sent.wallNs : sent.sent.time_since_epoch().count() + sent.clocks.gapNs;
    const Duration d(*at.wallNs - sentWall);
    auto within = [&](Duration t) { return t >= -kSlack && t <= span + kSlack; };
    if (at.clocks.sets == sent.clocks.sets) {
      // Nobody set the clock between the two looks, which enclose both instants.
      if (within(d)) return std::max(d, Duration::zero());
    } else {
      // The clock was set somewhere between the send and the read, by the move of the gap. Where
      // that step cannot have fallen between the two instants (the time would then lie outside
      // what the steady clock allows), the difference is still one of an unset clock.
      const Duration step(at.clocks.gapNs - sent.clocks.gapNs);
      if (within(d) && !within(d - step)) return std::max(d, Duration::zero());
    }
    // A step between the two instants, or one the look could not place: no time is right.
    return std::nullopt;
  }
  // No stamp of its own: the reading right after the read is the arrival, unless the read came
  // after a gathering, which would add its wait.
  if (at.gathered) return std::nullopt;
  return std::max(span, Duration::zero());  // never negative, even on a test clock set back
}

}  // namespace pathgauge

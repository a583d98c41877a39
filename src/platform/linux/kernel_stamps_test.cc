// Kernel stamps read from control data made up here, as the kernel would lay it out.
#include "platform/linux/kernel_stamps.h"

#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pathgauge {
namespace {

struct Cmsg {
  int level;
  int type;
  std::vector<uint8_t> data;
};

template <typename T>
std::vector<uint8_t> Bytes(const T& v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// Control data holding `cmsgs` in order, and a header pointing at it.
class Control {
 public:
  explicit Control(const std::vector<Cmsg>& cmsgs) {
    size_t size = 0;
    for (const Cmsg& c : cmsgs) size += CMSG_SPACE(c.data.size());
    buf_.assign(size / sizeof(cmsghdr) + 1, cmsghdr{});
    mh_.msg_control = buf_.data();
    mh_.msg_controllen = size;
    cmsghdr* c = size > 0 ? CMSG_FIRSTHDR(&mh_) : nullptr;
    for (const Cmsg& in : cmsgs) {
      c->cmsg_level = in.level;
      c->cmsg_type = in.type;
      c->cmsg_len = CMSG_LEN(in.data.size());
      std::memcpy(CMSG_DATA(c), in.data.data(), in.data.size());
      c = CMSG_NXTHDR(&mh_, c);
    }
  }
  const msghdr& header() const { return mh_; }

 private:
  std::vector<cmsghdr> buf_;  // aligned as control data must be
  msghdr mh_{};
};

constexpr int64_t kSec = 1'000'000'000;
const timespec kAt{1'700'000'000, 123'456'789};
constexpr int64_t kAtNs = 1'700'000'000 * kSec + 123'456'789;

TEST(WallStamp, FindsTheKernelsSoftwareStamp) {
  const std::array<timespec, 3> transmit = {kAt, timespec{}, timespec{}};
  const std::array<timespec, 3> none = {timespec{}, timespec{}, timespec{}};
  struct Case {
    const char* name;
    std::vector<Cmsg> cmsgs;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"receive stamp", {{SOL_SOCKET, SCM_TIMESTAMPNS, Bytes(kAt)}}, kAtNs},
      {"transmit stamp, the first of three",
       {{SOL_SOCKET, SCM_TIMESTAMPING, Bytes(transmit)}},
       kAtNs},
      {"after an unrelated message",
       {{SOL_IP, IP_TTL, Bytes(int{64})}, {SOL_SOCKET, SCM_TIMESTAMPNS, Bytes(kAt)}},
       kAtNs},
      {"zero: the kernel had none", {{SOL_SOCKET, SCM_TIMESTAMPING, Bytes(none)}}, std::nullopt},
      {"another level", {{SOL_IP, SCM_TIMESTAMPNS, Bytes(kAt)}}, std::nullopt},
      {"too short for a timespec",
       {{SOL_SOCKET, SCM_TIMESTAMPNS, std::vector<uint8_t>(sizeof(timespec) - 1, 0xff)}},
       std::nullopt},
      {"no control data", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Control control(c.cmsgs);
    EXPECT_EQ(WallStamp(control.header()), c.want);
  }
}

// The packet as it went to the device, the way the kernel copies it back with a stamp: a
// link-layer header of `link` bytes, the IPv4 header and our Echo Request, then `pad` bytes.
std::vector<uint8_t> Looped(size_t link, uint16_t seq, size_t pad = 0) {
  const uint8_t ip[20] = {0x45, 0, 0,   37, 0, 1, 0x40, 0,  64, IPPROTO_ICMP,
                          0,    0, 198, 18, 0, 1, 198,  18, 1,  1};
  const uint8_t echo[8] = {
      8, 0, 0, 0, 0x30, 0x39, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
  const char* data = "pathgauge";
  // Sized once and filled in place: GCC 12 misreads inserts after a zero-filled start as
  // out-of-bounds copies (-Warray-bounds).
  std::vector<uint8_t> p(link + sizeof ip + sizeof echo + 9 + pad, 0);
  auto at = p.begin() + static_cast<std::ptrdiff_t>(link);
  at = std::copy(ip, ip + sizeof ip, at);
  at = std::copy(echo, echo + sizeof echo, at);
  std::copy(data, data + 9, at);
  return p;
}

std::vector<uint8_t> Cut(std::vector<uint8_t> v, size_t n) {
  v.resize(n);
  return v;
}

TEST(ReadTransmitStamp, NamesItsProbeByTheIdOrByThePacketNeverByTheKernelsCount) {
  const std::array<timespec, 3> stamp = {kAt, timespec{}, timespec{}};
  auto err = [](uint8_t origin, uint32_t info, uint32_t key) {
    sock_extended_err ee{};
    ee.ee_errno = ENOMSG;
    ee.ee_origin = origin;
    ee.ee_info = info;
    ee.ee_data = key;
    return Cmsg{SOL_IP, IP_RECVERR, Bytes(ee)};
  };
  const Cmsg wall{SOL_SOCKET, SCM_TIMESTAMPING, Bytes(stamp)};
  const Cmsg sent7 = err(SO_EE_ORIGIN_TIMESTAMPING, SCM_TSTAMP_SND, 7);
  // The kernel counts its stamps itself where sends give no id; 12 sends counted where probe 7
  // is the fifth sent, after refused sends it counted too.
  const Cmsg countedAhead = err(SO_EE_ORIGIN_TIMESTAMPING, SCM_TSTAMP_SND, 12);
  struct Case {
    const char* name;
    std::vector<Cmsg> cmsgs;
    StampKey key;
    std::vector<uint8_t> packet;
    std::optional<int64_t> wantSeq;
  };
  const Case cases[] = {
      {"id: stamp, then its id", {wall, sent7}, StampKey::kId, {}, 7},
      {"id: id, then the stamp",
       {err(SO_EE_ORIGIN_TIMESTAMPING, SCM_TSTAMP_SND, 65535), wall},
       StampKey::kId,
       {},
       65535},
      {"id: no sequence number is 0",
       {wall, err(SO_EE_ORIGIN_TIMESTAMPING, SCM_TSTAMP_SND, 0)},
       StampKey::kId,
       {},
       std::nullopt},
      {"id: none above 65535",
       {wall, err(SO_EE_ORIGIN_TIMESTAMPING, SCM_TSTAMP_SND, 65536)},
       StampKey::kId,
       {},
       std::nullopt},
      {"packet: the kernel's count ran ahead",
       {wall, countedAhead},
       StampKey::kPacket,
       Looped(14, 7),
       7},
      {"packet: no link-layer header",
       {wall, countedAhead},
       StampKey::kPacket,
       Looped(0, 300),
       300},
      {"packet: padded to the device's least",
       {wall, countedAhead},
       StampKey::kPacket,
       Looped(14, 9, 9),
       9},
      {"packet: none came back", {wall, countedAhead}, StampKey::kPacket, {}, std::nullopt},
      {"packet: cut short",
       {wall, countedAhead},
       StampKey::kPacket,
       Cut(Looped(14, 7), 40),
       std::nullopt},
      {"a router's error, not a stamp",
       {wall, err(SO_EE_ORIGIN_ICMP, 0, 7)},
       StampKey::kId,
       {},
       std::nullopt},
      {"stamped in the queue, not at the device",
       {wall, err(SO_EE_ORIGIN_TIMESTAMPING, SCM_TSTAMP_SCHED, 7)},
       StampKey::kId,
       {},
       std::nullopt},
      {"an id without a stamp", {sent7}, StampKey::kId, {}, std::nullopt},
      {"a stamp without an id", {wall}, StampKey::kPacket, Looped(14, 7), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Control control(c.cmsgs);
    const std::optional<SendStamp> got = ReadTransmitStamp(control.header(), c.packet, c.key);
    ASSERT_EQ(got.has_value(), c.wantSeq.has_value());
    if (!got) continue;
    EXPECT_EQ(got->seq, *c.wantSeq);
    EXPECT_EQ(got->wallNs, kAtNs);
  }
}

// The pairs a WallClockWatch under test reads, in order; the last one stays.
std::deque<ClockPair> gPairs;
ClockPair NextPair() {
  const ClockPair p = gPairs.front();
  if (gPairs.size() > 1) gPairs.pop_front();
  return p;
}

TEST(WallClockWatch, CountsTheSettingsTheKernelTellsOf) {
  // The gap of wall to steady as the process reads it, look by look: still, then moved by more
  // than the noise, then still again. With the kernel's timer only a real setting counts, and
  // nobody sets this machine's clock in a test: a process whose wall clock runs fast (moving
  // the gap by 5 us between looks) sees none. Without the timer each move counts.
  constexpr int64_t kWall = 1'700'000'000 * kSec;
  gPairs = {ClockPair(0, kWall), ClockPair(1'000'000, kWall + 1'000'000),
            ClockPair(2'000'000, kWall + 2'005'000), ClockPair(3'000'000, kWall + 3'010'000),
            ClockPair(4'000'000, kWall + 4'010'500)};
  const std::vector<ClockPair> pairs(gPairs.begin(), gPairs.end());
  struct Case {
    const char* name;
    bool timer;
    std::vector<uint64_t> wantSets;  // after each look
  };
  const Case cases[] = {
      {"the kernel's timer", true, {0, 0, 0, 0}},
      {"no timer: every move of the gap", false, {0, 1, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gPairs.assign(pairs.begin(), pairs.end());
    WallClockWatch watch(NextPair, c.timer);
    for (size_t i = 0; i < c.wantSets.size(); ++i) {
      SCOPED_TRACE(i);
      const WallCheck got = watch.Check();
      EXPECT_EQ(got.sets, c.wantSets[i]);
      EXPECT_EQ(got.gapNs, pairs[i + 1].gapNs());
    }
  }
}

// The gap that SteppedPair reads: moved by the test, one step at a time, while threads look.
std::atomic<int64_t> gStep{0};
constexpr int64_t kStepNs = 10 * WallClockWatch::kQuietNs;
ClockPair SteppedPair() { return ClockPair(0, gStep.load() * kStepNs); }

TEST(WallClockWatch, NoLookAfterAStepGivesTheCountOfBefore) {
  // Looks in several threads, most of them finding the gap where the last look left it, while
  // the gap steps 50 times, each step once some look has seen the one before. Without the
  // kernel's timer every move counts: a look that saw k steps must say k settings at least,
  // or two looks either side of a step would be taken for a span of one unset clock.
  constexpr int kSteps = 50;
  constexpr int kThreads = 4;
  gStep = 0;
  WallClockWatch watch(SteppedPair, false);
  std::atomic<int64_t> seen{0};  // the highest step a look has returned with
  std::atomic<bool> done{false};
  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> lookers;
  lookers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    lookers.emplace_back([&, t] {
      uint64_t last = 0;
      while (!done.load()) {
        const WallCheck c = watch.Check();
        const int64_t step = c.gapNs / kStepNs;
        if (c.sets < static_cast<uint64_t>(step) || c.sets < last) {
          faults[t] = "step " + std::to_string(step) + " with " + std::to_string(c.sets) +
                      " settings after " + std::to_string(last);
          return;
        }
        last = c.sets;
        int64_t s = seen.load();
        while (step > s && !seen.compare_exchange_weak(s, step)) {
        }
      }
    });
  }
  for (int k = 1; k <= kSteps; ++k) {
    while (seen.load() < k - 1) std::this_thread::yield();
    gStep = k;
  }
  while (seen.load() < kSteps) std::this_thread::yield();
  done = true;
  for (std::thread& l : lookers) l.join();
  for (const std::string& f : faults) EXPECT_EQ(f, "");
}

}  // namespace
}  // namespace pathgauge

// Kernel stamps read from control data made up here, as the kernel would lay it out.
#include "platform/linux/kernel_stamps.h"

#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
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

TEST(ClockPair, MovesAWallStampOntoTheSteadyClock) {
  // Read at steady 500 s, wall 1.7e9 s: a stamp 1.5 ms before the wall reading lies 1.5 ms
  // before the steady one.
  const ClockPair pair(500 * kSec, 1'700'000'000 * kSec);
  EXPECT_EQ(pair.ToSteady(1'700'000'000 * kSec - 1'500'000),
            SteadyTime(Duration(500 * kSec - 1'500'000)));
  EXPECT_EQ(pair.ToSteady(1'700'000'000 * kSec), SteadyTime(Duration(500 * kSec)));
}

TEST(ReadTransmitStamp, TakesTheKeyAndTheInstantOfASoftwareTransmitStamp) {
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
  struct Case {
    const char* name;
    std::vector<Cmsg> cmsgs;
    std::optional<uint32_t> wantKey;
  };
  const Case cases[] = {
      {"stamp, then its key", {wall, err(SO_EE_ORIGIN_TIMESTAMPING, SCM_TSTAMP_SND, 7)}, 7},
      {"key, then the stamp",
       {err(SO_EE_ORIGIN_TIMESTAMPING, SCM_TSTAMP_SND, 0xFFFFFFFF), wall},
       0xFFFFFFFF},
      {"a router's error, not a stamp", {wall, err(SO_EE_ORIGIN_ICMP, 0, 7)}, std::nullopt},
      {"stamped in the queue, not at the device",
       {wall, err(SO_EE_ORIGIN_TIMESTAMPING, SCM_TSTAMP_SCHED, 7)},
       std::nullopt},
      {"a key without a stamp", {err(SO_EE_ORIGIN_TIMESTAMPING, SCM_TSTAMP_SND, 7)}, std::nullopt},
      {"a stamp without a key", {wall}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Control control(c.cmsgs);
    const std::optional<TransmitStamp> got = ReadTransmitStamp(control.header());
    ASSERT_EQ(got.has_value(), c.wantKey.has_value());
    if (!got) continue;
    EXPECT_EQ(got->key, *c.wantKey);
    EXPECT_EQ(got->wallNs, kAtNs);
  }
}

// The pairs a StampClock under test reads, in order.
std::deque<ClockPair> gPairs;
ClockPair NextPair() {
  const ClockPair p = gPairs.front();
  gPairs.pop_front();
  return p;
}

TEST(StampClock, DropsTheStampsOfAReadAcrossAWallClockStep) {
  // Pairs at steady 100 s and 100.1 s; the wall clock between them ran on by 100 ms plus `step`.
  // A message stamped 50 ms in, before the step, is converted with the pair after it.
  constexpr int64_t kWall = 1'700'000'000 * kSec;
  constexpr int64_t kMs = 1'000'000;
  struct Case {
    const char* name;
    int64_t stepNs;
    bool trusted;
  };
  const Case cases[] = {
      {"no step", 0, true},
      {"slewed at 500 ppm", 50'000, true},
      {"stepped ahead 2 ms", 2 * kMs, false},
      {"stepped back 2 ms", -2 * kMs, false},
      // Smaller than the time a message may wait in the queue: a caller checking the instant
      // against its own readings would take it.
      {"stepped ahead 1 ms", kMs, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gPairs = {ClockPair(100 * kSec, kWall),
              ClockPair(100 * kSec + 100 * kMs, kWall + 100 * kMs + c.stepNs)};
    StampClock clock(NextPair);
    const std::optional<ClockPair> after = clock.After();
    ASSERT_EQ(after.has_value(), c.trusted);
    if (after) {
      // Right within the drift allowed.
      const Duration off =
          after->ToSteady(kWall + 50 * kMs) - SteadyTime(Duration(100 * kSec + 50 * kMs));
      EXPECT_LE(std::abs(off.count()), c.stepNs + 1);
    }
  }
}

TEST(StampClock, JudgesEachReadAgainstThePairBeforeIt) {
  // Steady and wall in step, then a 5 ms step, then in step again: only the read across the
  // step loses its stamps; the pair after it is the new reference.
  constexpr int64_t kMs = 1'000'000;
  gPairs = {ClockPair(0, 0), ClockPair(10 * kMs, 10 * kMs), ClockPair(20 * kMs, 25 * kMs),
            ClockPair(25 * kMs, 30 * kMs), ClockPair(30 * kMs, 35 * kMs)};
  StampClock clock(NextPair);
  EXPECT_TRUE(clock.After().has_value());
  EXPECT_FALSE(clock.After().has_value());
  clock.Before();  // a wait
  EXPECT_TRUE(clock.After().has_value());
}

}  // namespace
}  // namespace pathgauge

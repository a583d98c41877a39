// Kernel stamps read from control data made up here, as the kernel would lay it out; the watch
// on the wall clock; the send records and the round trip made of them.
#include "platform/linux/stamps.h"

#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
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
    std::optional<uint16_t> wantSeq;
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
    const std::optional<TransmitStamp> got = ReadTransmitStamp(control.header(), c.packet, c.key);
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
  gPairs = {ClockPair{0, kWall}, ClockPair{1'000'000, kWall + 1'000'000},
            ClockPair{2'000'000, kWall + 2'005'000}, ClockPair{3'000'000, kWall + 3'010'000},
            ClockPair{4'000'000, kWall + 4'010'500}};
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
      EXPECT_EQ(got.gapNs, pairs[i + 1].GapNs());
    }
  }
}

// The gap that SteppedPair reads: moved by the test, one step at a time, while threads look.
std::atomic<int64_t> gStep{0};
constexpr int64_t kStepNs = 10 * WallClockWatch::kQuietNs;
ClockPair SteppedPair() { return ClockPair{0, gStep.load() * kStepNs}; }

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

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

const SteadyTime kStart = SteadyTime(hours(1000));

TEST(SendRecords, EachProbeOnlyItsOwnRecordAndStamp) {
  SendRecords records;
  const WallCheck clocks{3, 42};
  EXPECT_FALSE(records.Find(7).has_value()) << "a probe never sent";
  records.Record(7, kStart, clocks);
  std::optional<SendRecord> r = records.Find(7);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->sent, kStart);
  EXPECT_EQ(r->clocks.sets, 3u);
  EXPECT_EQ(r->clocks.gapNs, 42);
  EXPECT_EQ(r->wallNs, 0);
  // A send that had to wait for room: the attempt that went out is the one kept.
  records.Record(7, kStart + milliseconds(2), clocks);
  records.Stamp({7, 1234});
  r = records.Find(7);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->sent, kStart + milliseconds(2));
  EXPECT_EQ(r->wallNs, 1234);
  // The probe sharing the slot takes it over, and its stamp is not the other's.
  const uint16_t other = 7 + SendRecords::kSlots;
  records.Record(other, kStart + seconds(1), clocks);
  EXPECT_FALSE(records.Find(7).has_value()) << "another probe's record lent";
  r = records.Find(other);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->wallNs, 0) << "an earlier send's stamp lent";
  // A stamp for a probe whose slot another holds changes nothing.
  records.Stamp({7, 99});
  EXPECT_EQ(records.Find(other)->wallNs, 0);
}

TEST(SendRecords, AReaderNeverSeesHalfARecord) {
  // The sender rewrites one slot again and again, each record's fields agreeing with each
  // other; the reader, at the same time, must only ever see whole ones.
  SendRecords records;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int64_t i = 1; i <= 200'000; ++i) {
      records.Record(5, SteadyTime(Duration(i)), WallCheck{static_cast<uint64_t>(i), -i});
    }
    done = true;
  });
  int64_t seen = 0;
  std::string fault;
  while (!done.load() && fault.empty()) {
    const std::optional<SendRecord> r = records.Find(5);
    if (!r) continue;
    const int64_t i = r->sent.time_since_epoch().count();
    if (r->clocks.sets != static_cast<uint64_t>(i) || r->clocks.gapNs != -i || i < seen) {
      fault = "a torn or older record at " + std::to_string(i);
    }
    seen = i;
  }
  sender.join();
  EXPECT_EQ(fault, "");
}

// The wall clock as the tests set it: a gap to the steady clock, and steps at instants from
// the start.
struct Step {
  Duration at;
  Duration by;
};
struct WallSchedule {
  Duration gap0 = hours(24 * 365 * 50);
  std::vector<Step> steps;
  // The look at the wall clock at `t` from the start.
  WallCheck At(Duration t) const {
    WallCheck c{0, gap0.count()};
    for (const Step& s : steps) {
      if (s.at <= t) {
        ++c.sets;
        c.gapNs += s.by.count();
      }
    }
    return c;
  }
  // The kernel's stamp of an event at `t` from the start.
  int64_t Stamp(Duration t) const { return (kStart + t).time_since_epoch().count() + At(t).gapNs; }
  bool StepIn(Duration from, Duration to) const {
    for (const Step& s : steps) {
      if (s.at > from && s.at <= to) return true;
    }
    return false;
  }
};

TEST(RoundTrip, TimedByOneClockOrNotAtAll) {
  // One probe every 7 ms, each answered `rtt` after it left and read `late` after that; the
  // kernel stamps the send 5 us after the reading before it, or gives no stamp. Where the wall
  // clock was set between a probe's two instants, the answer has no time; where not, its time
  // is the true one. A setting after the answer and before a read that gathered moves nothing
  // when it goes forward, but one back cannot be told from one between the instants.
  constexpr Duration kApart = milliseconds(7);
  constexpr Duration kStampAfter = microseconds(5);
  auto every = [](Duration period, Duration by, Duration first, int n) {
    std::vector<Step> steps;
    steps.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) steps.push_back({first + period * i, by});
    return steps;
  };
  enum class Want { kTrue, kUntimed, kBySchedule };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    int probes;
    Duration rtt;
    Duration late;
    bool gathered;
    Want want;  // kBySchedule: untimed where a step falls between the stamps, else true
  };
  const Duration us250 = microseconds(250), us20 = microseconds(20), ms40 = milliseconds(40);
  const Row rows[] = {
      {"no setting", {}, 1, us250, us20, false, Want::kTrue},
      {"no setting, a gathered read", {}, 1, us250, ms40, true, Want::kTrue},
      {"+1 ms between send and answer",
       {{microseconds(100), milliseconds(1)}},
       1,
       us250,
       us20,
       false,
       Want::kUntimed},
      {"-1 ms between send and answer",
       {{microseconds(100), -milliseconds(1)}},
       1,
       us250,
       us20,
       false,
       Want::kUntimed},
      {"+1 s between send and answer",
       {{microseconds(100), seconds(1)}},
       1,
       us250,
       us20,
       false,
       Want::kUntimed},
      {"-1 s between send and answer",
       {{microseconds(100), -seconds(1)}},
       1,
       us250,
       us20,
       false,
       Want::kUntimed},
      {"-1 ms between, 5 ms on the way",
       {{milliseconds(2), -milliseconds(1)}},
       1,
       milliseconds(5),
       us20,
       false,
       Want::kUntimed},
      {"+1 ms between, then a gathered read",
       {{microseconds(100), milliseconds(1)}},
       1,
       us250,
       ms40,
       true,
       Want::kUntimed},
      {"+1 ms in the middle of a gathered read",
       {{milliseconds(20), milliseconds(1)}},
       1,
       us250,
       ms40,
       true,
       Want::kTrue},
      {"+1 s in the middle of a gathered read",
       {{milliseconds(20), seconds(1)}},
       1,
       us250,
       ms40,
       true,
       Want::kTrue},
      {"-1 ms in the middle of a gathered read",
       {{milliseconds(20), -milliseconds(1)}},
       1,
       us250,
       ms40,
       true,
       Want::kUntimed},
      {"+1 ms before the send",
       {{-microseconds(1), milliseconds(1)}},
       1,
       us250,
       us20,
       false,
       Want::kTrue},
      // 5 ms a second: 0.25 ms every 50 ms; 80 ms a second: 0.8 ms every 10 ms.
      {"forward in small steps, 5 ms/s", every(milliseconds(50), us250, microseconds(3300), 6), 40,
       milliseconds(2), us20, false, Want::kBySchedule},
      {"back in small steps, 5 ms/s", every(milliseconds(50), -us250, microseconds(3300), 6), 40,
       milliseconds(2), us20, false, Want::kBySchedule},
      {"forward in small steps, 80 ms/s",
       every(milliseconds(10), microseconds(800), microseconds(3300), 28), 40, milliseconds(2),
       us20, false, Want::kBySchedule},
      {"back in small steps, 80 ms/s",
       every(milliseconds(10), -microseconds(800), microseconds(3300), 28), 40, milliseconds(2),
       us20, false, Want::kBySchedule},
  };
  for (const Row& row : rows) {
    for (const bool stamped : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (stamped ? ", transmit stamp" : ", reading"));
      WallSchedule wall;
      wall.steps = row.steps;
      int timed = 0, untimed = 0;
      for (int i = 0; i < row.probes; ++i) {
        SCOPED_TRACE(i);
        const Duration sendAt = kApart * i;
        const Duration txAt = stamped ? sendAt + kStampAfter : sendAt;
        const Duration rxAt = sendAt + row.rtt;
        const Duration readAt = rxAt + row.late;
        const SendRecord sent{kStart + sendAt, wall.At(sendAt), stamped ? wall.Stamp(txAt) : 0};
        const Arrival at{kStart + readAt, wall.Stamp(rxAt), wall.At(readAt), row.gathered};
        const std::optional<Duration> rtt = RoundTrip(sent, at);
        Want want = row.want;
        if (want == Want::kBySchedule) {
          ASSERT_FALSE(wall.StepIn(rxAt, readAt));  // never inside a read's short wait
          want = wall.StepIn(txAt, rxAt) ? Want::kUntimed : Want::kTrue;
        }
        if (want == Want::kTrue) {
          ASSERT_TRUE(rtt.has_value());
          EXPECT_NEAR(static_cast<double>(rtt->count()), static_cast<double>(row.rtt.count()),
                      static_cast<double>(kSlack.count()));
          ++timed;
        } else {
          EXPECT_FALSE(rtt.has_value()) << "timed " << rtt->count() << " ns";
          ++untimed;
        }
      }
      if (row.want == Want::kBySchedule) {
        EXPECT_GT(timed, 0);
        EXPECT_GT(untimed, 0);
      }
    }
  }
}

TEST(RoundTrip, StampsWithinTheSpanElseTheReadingOrNothing) {
  // Sent at 0 (the reading before the send), read at 10 ms, no setting of the wall clock.
  constexpr int64_t kGap = 5'000'000'000;
  const SteadyTime read = kStart + milliseconds(10);
  struct Case {
    const char* name;
    std::optional<Duration> arrived;  // the receive stamp, from the send
    std::optional<Duration> stamped;  // the transmit stamp, from the send
    bool gathered;
    std::optional<Duration> want;
  };
  const Case cases[] = {
      {"receive stamp", microseconds(4250), std::nullopt, false, microseconds(4250)},
      {"receive stamp, transmit stamp", milliseconds(3), milliseconds(1), false, milliseconds(2)},
      {"at the send itself", Duration::zero(), std::nullopt, false, Duration::zero()},
      {"a little before the send: the noise of a look", -microseconds(5), std::nullopt, false,
       Duration::zero()},
      {"before the send", -microseconds(11), std::nullopt, false, std::nullopt},
      {"after the read", microseconds(10011), std::nullopt, false, std::nullopt},
      {"long before", -hours(2), std::nullopt, false, std::nullopt},
      {"no receive stamp: the reading after the read", std::nullopt, std::nullopt, false,
       milliseconds(10)},
      {"no receive stamp, a transmit stamp: still the reading", std::nullopt, milliseconds(1),
       false, milliseconds(10)},
      {"no receive stamp, a gathered read", std::nullopt, std::nullopt, true, std::nullopt},
      {"receive stamp, a gathered read", milliseconds(3), std::nullopt, true, milliseconds(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t sentWall = kStart.time_since_epoch().count() + kGap;
    const SendRecord sent{kStart, WallCheck{0, kGap},
                          c.stamped ? sentWall + c.stamped->count() : 0};
    Arrival at{read, std::nullopt, WallCheck{0, kGap}, c.gathered};
    if (c.arrived) at.wallNs = sentWall + c.arrived->count();
    EXPECT_EQ(RoundTrip(sent, at), c.want);
  }
}

TEST(RoundTrip, NeverNegative) {
  // A test clock can read the read before the send; a monotonic one cannot.
  const SendRecord sent{kStart, {}, 0};
  const Arrival at{kStart - milliseconds(5), std::nullopt, {}, false};
  EXPECT_EQ(RoundTrip(sent, at), Duration::zero());
}

}  // namespace
}  // namespace pathgauge

// Kernel stamps read from control data made up here, as the kernel would lay it out.
#include "platform/linux/kernel_stamps.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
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

}  // namespace
}  // namespace pathgauge

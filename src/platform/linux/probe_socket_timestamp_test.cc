// Real sockets of both kinds, in a throwaway network namespace of a forked child: each answer is
// timed from the instant its probe went to the device to the instant the kernel took the answer
// in, not by the instants of the calls around them.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipv4.h"
#include "platform/linux/socket_parts.h"
#include "platform/linux/stamps.h"
#include "platform/probe_socket.h"
#include "testing/netns.h"
#include "util/clock.h"

namespace pathgauge {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint16_t kId = 0x3039;
const Ipv4 kLoopback{{127, 0, 0, 1}};
const ProbeSocketSettings kSettings{kId, seconds(1), nullptr};

const char* KindName(SocketKind k) { return k == SocketKind::kRaw ? "raw" : "datagram"; }

std::string Ms(Duration d) {
  return std::to_string(std::chrono::duration<double, std::milli>(d).count()) + " ms";
}

// Every answer that comes within `wait`, `want` at most, each read as one batch.
std::vector<Answer> ReadAnswers(ProbeSocket& s, size_t want, Duration wait, std::string& err) {
  std::vector<Answer> got;
  const SteadyTime deadline = SystemClock().Now() + wait;
  std::array<Answer, 64> buf;
  while (got.size() < want) {
    Result<size_t> n = s.Read(buf, deadline, Duration::zero());
    if (!n.ok()) {
      err += n.error().message + "\n";
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  return got;
}

// Runs `body` in a throwaway namespace with a socket of `kind`. A busy machine can hold a
// loopback message back in the kernel for longer than a case waits, and its own instant is then
// as late as the read; a time taken at the read would be late every time. So a case that fails
// is run again with a new socket, three times in all, and fails with what its last run found.
void WithSocket(SocketKind kind, const std::function<std::string(ProbeSocket&)>& body) {
  RunInPingNetns([&] {
    std::string err;
    for (int run = 0; run < 3; ++run) {
      Result<std::unique_ptr<ProbeSocket>> s = OpenSocketOfKind(kind, kSettings);
      if (!s.ok()) return "open " + std::string(KindName(kind)) + ": " + s.error().message;
      err = body(**s);
      if (err.empty()) break;
    }
    return err;
  });
}

class Stamps : public ::testing::TestWithParam<SocketKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, Stamps, ::testing::Values(SocketKind::kRaw, SocketKind::kDatagram),
                         [](const auto& info) { return std::string(KindName(info.param)); });

// Answers to probes sent 10 ms apart, read in one batch 50 ms after the last: each keeps its own
// time, a loopback's fraction of a millisecond.
TEST_P(Stamps, ABatchKeepsEachAnswersOwnTime) {
  WithSocket(GetParam(), [](ProbeSocket& s) {
    std::string err;
    for (uint16_t seq = 1; seq <= 3; ++seq) {
      if (!s.Send(kLoopback, seq, 64).ok()) err += "send\n";
      std::this_thread::sleep_for(milliseconds(10));
    }
    std::this_thread::sleep_for(milliseconds(50));
    std::array<Answer, 16> buf;
    Result<size_t> n = s.Read(buf, SystemClock().Now() + seconds(2), Duration::zero());
    if (!n.ok() || *n != 3) return err + "one read did not take the three answers\n";
    for (size_t i = 0; i < 3; ++i) {
      if (buf[i].seq != i + 1) err += "out of order\n";
      if (!buf[i].rtt || *buf[i].rtt > milliseconds(5)) {
        err += "seq " + std::to_string(buf[i].seq) + " timed by the read\n";
      }
    }
    return err;
  });
}

// Linux 6.13 and later take a stamp id with each send.
bool KernelTakesStampIds() {
  utsname u{};
  int major = 0, minor = 0;
  return uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &major, &minor) == 2 &&
         (major > 6 || (major == 6 && minor >= 13));
}

TEST(TransmitStamper, NamedByIdWhereTheKernelTakesOne) {
  RunInPingNetns([] {
    const TransmitStamper stamper = TransmitStamper::Open();
    if (!stamper.valid()) return std::string("no transmit stamper");
    const StampKey want = KernelTakesStampIds() ? StampKey::kId : StampKey::kPacket;
    return stamper.key() == want ? std::string() : std::string("named the other way");
  });
}

// A probe held back on its way out is timed from when it went to the device, by the kernel's
// transmit stamp, whichever way the stamps name their probes: a token bucket on loopback makes
// each Echo Request after the first few wait some 40 ms for its turn, and its stamp with it;
// the replies pass at once.
TEST(TransmitStamps, AHeldProbeIsTimedFromWhenItLeft) {
  for (SocketKind kind : {SocketKind::kRaw, SocketKind::kDatagram}) {
    for (StampKey key : {StampKey::kId, StampKey::kPacket}) {
      SCOPED_TRACE(std::string(KindName(kind)) +
                   (key == StampKey::kId ? ", by id" : ", by packet"));
      if (key == StampKey::kId && !KernelTakesStampIds()) continue;  // the packet serves there
      RunInPingNetns([kind, key] {
        if (std::system("tc qdisc add dev lo root handle 1: htb default 20 r2q 1 && "
                        "tc class add dev lo parent 1: classid 1:10 htb rate 10kbit burst 200 "
                        "cburst 200 && tc class add dev lo parent 1: classid 1:20 htb rate 1gbit "
                        "quantum 60000 && tc filter add dev lo parent 1: protocol ip u32 match ip "
                        "protocol 1 0xff match u8 8 0xff at 20 flowid 1:10") != 0) {
          return std::string("cannot hold requests back on lo (tc: htb, u32)");
        }
        Result<std::unique_ptr<ProbeSocket>> s = kind == SocketKind::kRaw
                                                     ? OpenRawSocket(kSettings, key)
                                                     : OpenDatagramSocket(kSettings, key);
        if (!s.ok()) return "open: " + s.error().message;
        std::string err;
        const SteadyTime start = SystemClock().Now();
        constexpr uint16_t kProbes = 12;
        for (uint16_t seq = 1; seq <= kProbes; ++seq) {
          if (!(*s)->Send(kLoopback, seq, 64).ok()) err += "send\n";
        }
        const std::vector<Answer> got = ReadAnswers(**s, kProbes, seconds(5), err);
        const Duration took = SystemClock().Now() - start;
        if (got.size() != kProbes) return err + "answers: " + std::to_string(got.size()) + "\n";
        if (took < milliseconds(50)) err += "nothing held back: all answered in " + Ms(took) + "\n";
        for (const Answer& a : got) {
          if (!a.rtt || *a.rtt > milliseconds(10)) {
            err += "seq " + std::to_string(a.seq) + " timed " + (a.rtt ? Ms(*a.rtt) : "not") +
                   ", from its send call\n";
          }
        }
        return err;
      });
    }
  }
}

// The receive buffer is a few MiB: a burst several times what the kernel's default buffer holds
// (about 200 KiB, a few hundred small messages) waits whole until it is read, each answer with
// its own time.
TEST_P(Stamps, ABurstWaitsWholeInTheQueue) {
  WithSocket(GetParam(), [](ProbeSocket& s) {
    std::string err;
    constexpr int kBurst = 1500;
    for (int i = 0; i < kBurst; ++i) {
      if (!s.Send(kLoopback, static_cast<uint16_t>(i + 1), 64).ok()) {
        return "send " + std::to_string(i + 1) + " failed\n";
      }
      // Short pauses let loopback keep up (its backlog holds 1000 packets); nothing is read.
      if (i % 50 == 49) std::this_thread::sleep_for(milliseconds(1));
    }
    std::this_thread::sleep_for(milliseconds(50));
    const std::vector<Answer> got = ReadAnswers(s, kBurst, seconds(2), err);
    int untimed = 0;
    for (const Answer& a : got) untimed += a.rtt ? 0 : 1;
    if (got.size() != kBurst) {
      err += "read " + std::to_string(got.size()) + " of " + std::to_string(kBurst) + "\n";
    }
    if (untimed > 0) err += std::to_string(untimed) + " answers without a time\n";
    return err;
  });
}

}  // namespace
}  // namespace pathgauge

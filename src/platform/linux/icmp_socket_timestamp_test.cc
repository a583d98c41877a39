// Real sockets of both kinds, in a throwaway network namespace of a forked child: every message a
// read returns carries the instant the kernel took it in, not the instant of the read, on the
// ordinary queue, on the error queue and in a batch.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/icmp_message.h"
#include "platform/icmp_socket.h"
#include "platform/ipv4.h"
#include "platform/linux/datagram_socket.h"
#include "platform/linux/icmp_socket_kind.h"
#include "platform/linux/kernel_stamps.h"
#include "platform/linux/raw_socket.h"
#include "platform/linux/transmit_stamper.h"
#include "testing/netns.h"
#include "testing/packets.h"
#include "util/clock.h"

namespace pathgauge {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint16_t kRawId = packets::kProbeId;
const Ipv4 kLoopback{{127, 0, 0, 1}};
// How long a message waits in the queue before the read; a stamp taken at the read would be
// after the read began, one taken on arrival at least this long before it (less some slack for
// a slow send).
constexpr Duration kWait = milliseconds(50);
constexpr Duration kSlack = milliseconds(20);

const char* KindName(IcmpSocketKind k) { return k == IcmpSocketKind::kRaw ? "raw" : "datagram"; }

std::vector<uint8_t> Probe(uint16_t id, uint16_t seq) {
  return std::move(EncodeEcho(kIcmpEchoRequest, id, seq, packets::kProbeData)).value();
}

// The identifier the kernel answers to on this socket.
uint16_t IdOf(const IcmpSocket& s) { return s.KernelIdentifier().value_or(kRawId); }

// What a router would send back for our probe `seq`, from 127.0.0.1: the kernel takes it for a
// real Time Exceeded and hands it to the probe's socket (the error queue of a datagram socket).
std::string SendTimeExceeded(IcmpSocket& forger, uint16_t id, uint16_t seq) {
  const std::vector<uint8_t> te =
      RebuildIcmpError(kIcmpTimeExceeded, 0, Probe(id, seq), {198, 19, 0, 9});
  Result<void> sent = forger.SendTo(te, kLoopback);
  return sent.ok() ? "" : "send time exceeded: " + sent.error().message + "\n";
}

// A wall-clock stamp on the steady clock, for comparing it with this test's readings: nobody
// sets the clock while it runs.
std::optional<SteadyTime> OnSteady(std::optional<int64_t> wallNs) {
  if (!wallNs) return std::nullopt;
  const ClockPair now = ClockPair::Now();
  const SteadyTime steady = SystemClock().Now();
  return steady - Duration(steady.time_since_epoch().count() + now.gapNs() - *wallNs);
}

struct Read {
  IcmpMessage msg;
  std::vector<uint8_t> bytes;
  std::optional<SteadyTime> kernelTime;
};

// One batch read into `slots` buffers; the messages that parse, in order.
std::vector<Read> ReadBatch(IcmpSocket& s, size_t slots, std::string& err) {
  std::vector<std::vector<uint8_t>> bufs(slots, std::vector<uint8_t>(1500));
  std::vector<ReceiveSlot> in(slots);
  for (size_t i = 0; i < slots; ++i) in[i].buf = bufs[i];
  (void)s.SetReadDeadline(SystemClock().Now() + seconds(3));
  Result<size_t> n = s.ReceiveBatch(in);
  if (!n.ok()) {
    err += "read: " + n.error().message + "\n";
    return {};
  }
  std::vector<Read> out;
  for (size_t i = 0; i < *n; ++i) {
    Read r;
    r.bytes.assign(in[i].buf.data(), in[i].buf.data() + in[i].got.size);
    r.kernelTime = OnSteady(in[i].got.kernelWallNs);
    Result<IcmpMessage> m = ParseIcmp(r.bytes);
    if (!m.ok()) continue;
    r.msg = *m;
    out.push_back(std::move(r));
  }
  for (Read& r : out) r.msg = ParseIcmp(r.bytes).value();  // views into the moved bytes
  return out;
}

// The message came between `from` and the read that began at `readAt`, and waited there: its
// instant is the kernel's, not the read's.
void CheckStamp(const Read& r, SteadyTime from, SteadyTime readAt, const std::string& what,
                std::string& err) {
  if (!r.kernelTime) {
    err += what + ": no kernel instant\n";
    return;
  }
  const auto ms = [](Duration d) {
    return std::to_string(std::chrono::duration<double, std::milli>(d).count()) + " ms";
  };
  if (*r.kernelTime < from - milliseconds(1)) {
    err += what + ": instant " + ms(from - *r.kernelTime) + " before its cause\n";
  }
  if (*r.kernelTime > readAt - kWait + kSlack) {
    err += what + ": instant only " + ms(readAt - *r.kernelTime) + " before the read\n";
  }
}

// Runs `body` in a throwaway namespace with a socket of `kind`, a raw socket to forge router
// errors with, and the identifier the first one answers to. A busy machine can hold a loopback
// message back in the kernel for longer than a case waits, and its own instant is then as late
// as the read; an instant taken at the read would be late every time. So a case that fails is
// run again with new sockets, three times in all, and fails with what its last run found.
void WithSockets(IcmpSocketKind kind,
                 const std::function<std::string(IcmpSocket&, IcmpSocket&, uint16_t)>& body) {
  RunInPingNetns([&] {
    std::string err;
    for (int run = 0; run < 3; ++run) {
      Result<std::unique_ptr<IcmpSocket>> s = OpenIcmpSocketOfKind(kind);
      Result<std::unique_ptr<IcmpSocket>> forger = OpenIcmpSocketOfKind(IcmpSocketKind::kRaw);
      if (!s.ok()) return "open " + std::string(KindName(kind)) + ": " + s.error().message;
      if (!forger.ok()) return "open raw: " + forger.error().message;
      err = body(**s, **forger, IdOf(**s));
      if (err.empty()) break;
    }
    return err;
  });
}

class KernelInstant : public ::testing::TestWithParam<IcmpSocketKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, KernelInstant,
                         ::testing::Values(IcmpSocketKind::kRaw, IcmpSocketKind::kDatagram),
                         [](const auto& info) { return std::string(KindName(info.param)); });

TEST_P(KernelInstant, EveryReadCarriesTheArrival) {
  WithSockets(GetParam(), [](IcmpSocket& s, IcmpSocket& forger, uint16_t id) {
    std::string err;
    // An Echo Reply on the ordinary queue, and a router error, which a datagram socket reads
    // from its error queue. Read one at a time, each after waiting in the queue.
    struct Step {
      const char* name;
      uint8_t type;
      std::function<std::string()> cause;
    };
    const Step steps[] = {
        {"echo reply", kIcmpEchoReply,
         [&] {
           Result<void> r = s.SendTo(Probe(id, 1), kLoopback);
           return r.ok() ? std::string() : "send: " + r.error().message + "\n";
         }},
        {"time exceeded", kIcmpTimeExceeded, [&] { return SendTimeExceeded(forger, id, 2); }},
    };
    std::vector<uint8_t> buf(1500);
    for (const Step& step : steps) {
      const SteadyTime from = SystemClock().Now();
      err += step.cause();
      std::this_thread::sleep_for(kWait);
      const SteadyTime readAt = SystemClock().Now();
      (void)s.SetReadDeadline(readAt + seconds(3));
      // A raw socket also reads its own request first, stamped as well.
      for (;;) {
        Result<Received> got = s.Receive(buf);
        if (!got.ok()) {
          err += std::string(step.name) + ": " + got.error().message + "\n";
          break;
        }
        Read r;
        r.bytes.assign(buf.data(), buf.data() + got->size);
        r.kernelTime = OnSteady(got->kernelWallNs);
        Result<IcmpMessage> m = ParseIcmp(r.bytes);
        if (!m.ok()) continue;
        CheckStamp(r, from, readAt,
                   std::string(step.name) + " (read type " + std::to_string(m->type) + ")", err);
        if (m->type == step.type) break;
      }
    }
    return err;
  });
}

TEST_P(KernelInstant, BatchKeepsEachMessagesOwnInstant) {
  const IcmpSocketKind kind = GetParam();
  WithSockets(kind, [kind](IcmpSocket& s, IcmpSocket& forger, uint16_t id) {
    std::string err;
    constexpr Duration kApart = milliseconds(10);
    const SteadyTime from = SystemClock().Now();
    for (uint16_t seq = 1; seq <= 3; ++seq) {
      if (!s.SendTo(Probe(id, seq), kLoopback).ok()) err += "send\n";
      std::this_thread::sleep_for(kApart);
    }
    err += SendTimeExceeded(forger, id, 9);
    std::this_thread::sleep_for(kWait);
    const SteadyTime readAt = SystemClock().Now();
    const std::vector<Read> got = ReadBatch(s, 16, err);

    // A raw socket reads the three requests as well.
    const size_t want = kind == IcmpSocketKind::kRaw ? 7 : 4;
    if (got.size() != want) {
      err += "one read gave " + std::to_string(got.size()) + " messages, want " +
             std::to_string(want) + "\n";
    }
    std::optional<SteadyTime> lastReply;
    uint16_t nextSeq = 1;
    bool sawError = false;
    for (const Read& r : got) {
      const std::string what =
          "type " + std::to_string(r.msg.type) + " seq " + std::to_string(r.msg.seq);
      CheckStamp(r, from, readAt, what, err);
      if (r.msg.type == kIcmpTimeExceeded) sawError = true;
      if (r.msg.type != kIcmpEchoReply) continue;
      if (r.msg.seq != nextSeq) err += "reply out of order: " + what + "\n";
      ++nextSeq;
      // Answers to probes sent 10 ms apart came 10 ms apart, and keep that in the batch.
      if (lastReply && r.kernelTime && *r.kernelTime - *lastReply < kApart / 2) {
        err += what + ": instant too close to the previous reply's\n";
      }
      lastReply = r.kernelTime;
    }
    if (nextSeq != 4) err += "missing replies\n";
    if (!sawError) err += "no time exceeded in the batch\n";
    return err;
  });
}

// Either kind of socket knows when each probe went to the device, and gives it later, named by
// the probe's sequence number: by the id each send gives its stamp where the kernel has them, and
// by the copy of the packet that comes with each stamp either way. Both know when the attempt
// that sent it began. `echoes`: how many messages the sends bring back (a raw socket also reads
// its own requests).
std::string CheckTransmitStamps(IcmpSocket& s, uint16_t id, size_t echoes) {
  std::string err;
  std::vector<SteadyTime> before, after;
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    before.push_back(SystemClock().Now());
    Result<void> sent = s.SendTo(Probe(id, seq), kLoopback);
    after.push_back(SystemClock().Now());
    if (!sent.ok()) return "send: " + sent.error().message;
    const std::optional<SteadyTime> attempt = s.SendAttemptAt();
    if (!attempt || *attempt < before.back() || *attempt > after.back()) {
      err += "probe " + std::to_string(seq) + ": no attempt instant within the send\n";
    }
    if (s.SentAt()) err += "probe " + std::to_string(seq) + ": a stamp at once\n";
  }
  // Taken after a read, as the tracer takes them. The socket that sends for a raw socket takes
  // nothing in: the reads still see everything, and a datagram socket's stamps are no messages.
  std::this_thread::sleep_for(milliseconds(20));
  std::vector<Read> got = ReadBatch(s, 16, err);
  if (got.size() != echoes) err += "read " + std::to_string(got.size()) + " messages\n";
  SendStamp stamps[8];
  const size_t n = s.TakeSendStamps(stamps);
  if (n != 3) {
    err += "took " + std::to_string(n) + " transmit stamps for 3 sends\n";
  } else {
    for (size_t i = 0; i < 3; ++i) {
      const std::string what = "stamp " + std::to_string(i);
      if (stamps[i].seq != static_cast<int64_t>(i + 1)) {
        err += what + ": names probe " + std::to_string(stamps[i].seq) + "\n";
      }
      const SteadyTime at = *OnSteady(stamps[i].wallNs);
      if (at < before[i] - milliseconds(1) || at > after[i] + milliseconds(1)) {
        err += what + ": outside its send\n";
      }
    }
  }
  if (s.TakeSendStamps(stamps) != 0) err += "a stamp given twice\n";
  return err;
}

TEST_P(KernelInstant, TransmitStamps) {
  const IcmpSocketKind kind = GetParam();
  WithSockets(kind, [kind](IcmpSocket& s, IcmpSocket&, uint16_t id) {
    return CheckTransmitStamps(s, id, kind == IcmpSocketKind::kRaw ? 6 : 3);
  });
}

// Linux 6.13 and later take a stamp id with each send.
bool KernelTakesStampIds() {
  utsname u{};
  int major = 0, minor = 0;
  return uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &major, &minor) == 2 &&
         (major > 6 || (major == 6 && minor >= 13));
}

TEST(TransmitStamp, NamedByIdWhereTheKernelTakesOne) {
  RunInPingNetns([] {
    const TransmitStamper stamper = TransmitStamper::Open();
    if (!stamper.valid()) return std::string("no transmit stamper");
    const StampKey want = KernelTakesStampIds() ? StampKey::kId : StampKey::kPacket;
    return stamper.key() == want ? std::string() : std::string("named the other way");
  });
}

TEST(TransmitStamp, NamedByIdAndByPacket) {
  for (IcmpSocketKind kind : {IcmpSocketKind::kRaw, IcmpSocketKind::kDatagram}) {
    for (StampKey key : {StampKey::kId, StampKey::kPacket}) {
      SCOPED_TRACE(std::string(KindName(kind)) +
                   (key == StampKey::kId ? ", by id" : ", by packet"));
      if (key == StampKey::kId && !KernelTakesStampIds()) continue;  // the packet serves there
      RunInPingNetns([kind, key] {
        Result<std::unique_ptr<IcmpSocket>> s =
            kind == IcmpSocketKind::kRaw ? OpenRawIcmpSocket(key) : OpenDatagramIcmpSocket(key);
        if (!s.ok()) return "open: " + s.error().message;
        return CheckTransmitStamps(**s, IdOf(**s), kind == IcmpSocketKind::kRaw ? 6 : 3);
      });
    }
  }
}

// A stamp that comes late, after its send has returned, names its own probe, and a later probe
// that is stamped in time its own. A token bucket on loopback holds
// the probes back: after a few fillers each packet waits about 40 ms for its turn, and its
// transmit stamp with it.
TEST(TransmitStamp, ALateStampKeepsItsOwnSend) {
  RunInPingNetns([] {
    std::string err;
    if (std::system("tc qdisc add dev lo root tbf rate 10kbit burst 200 latency 10s") != 0) {
      return std::string("cannot add a token bucket to lo (tc, sch_tbf)");
    }
    Result<std::unique_ptr<IcmpSocket>> opened = OpenIcmpSocketOfKind(IcmpSocketKind::kRaw);
    if (!opened.ok()) return "open raw: " + opened.error().message;
    IcmpSocket& s = **opened;
    for (uint16_t seq = 1; seq <= 4; ++seq) {
      if (!s.SendTo(Probe(kRawId, seq), kLoopback).ok()) err += "send filler\n";
    }
    const std::vector<uint8_t> probe = Probe(kRawId, 100);
    const SteadyTime heldSent = SystemClock().Now();
    if (!s.SendTo(probe, kLoopback).ok()) err += "send the held probe\n";
    SendStamp stamps[16];
    size_t n = s.TakeSendStamps(stamps);
    for (size_t i = 0; i < n; ++i) {
      if (stamps[i].seq == 100) err += "the held probe has its stamp already: nothing held back\n";
    }
    // The queue drains and the bucket fills again; the held probe's stamp is queued by now.
    std::this_thread::sleep_for(milliseconds(1500));
    const SteadyTime before = SystemClock().Now();
    if (!s.SendTo(Probe(kRawId, 101), kLoopback).ok()) err += "send the next\n";
    const SteadyTime after = SystemClock().Now();
    n = s.TakeSendStamps(stamps);
    bool sawHeld = false, sawAgain = false;
    for (size_t i = 0; i < n; ++i) {
      const SteadyTime at = *OnSteady(stamps[i].wallNs);
      if (stamps[i].seq == 100) {
        sawHeld = true;
        if (at < heldSent + milliseconds(10)) err += "the held stamp was not late\n";
        if (at > before) err += "the held stamp is after the next send\n";
      } else if (stamps[i].seq == 101) {
        sawAgain = true;
        if (at < before || at > after) err += "the next probe's stamp is outside its send\n";
      }
    }
    if (!sawHeld) err += "no stamp for the held probe\n";
    if (!sawAgain) err += "no stamp for a probe that left at once\n";
    return err;
  });
}

// The receive buffer is a few MiB: a burst several times what the kernel's default buffer holds
// (about 200 KiB, a few hundred small messages) waits whole until it is read.
TEST_P(KernelInstant, BurstWaitsWholeInTheQueue) {
  const IcmpSocketKind kind = GetParam();
  WithSockets(kind, [kind](IcmpSocket& s, IcmpSocket&, uint16_t id) {
    std::string err;
    constexpr int kBurst = 1500;
    for (int i = 0; i < kBurst; ++i) {
      if (!s.SendTo(Probe(id, static_cast<uint16_t>(i + 1)), kLoopback).ok()) {
        return "send " + std::to_string(i + 1) + " failed\n";
      }
      // Short pauses let loopback keep up (its backlog holds 1000 packets); nothing is read.
      if (i % 50 == 49) std::this_thread::sleep_for(milliseconds(1));
    }
    std::this_thread::sleep_for(kWait);
    // A raw socket reads each request as well as its reply.
    const int want = kind == IcmpSocketKind::kRaw ? 2 * kBurst : kBurst;
    int replies = 0, total = 0, unstamped = 0;
    while (total < want) {
      const std::vector<Read> got = ReadBatch(s, 64, err);
      if (got.empty()) break;
      for (const Read& r : got) {
        ++total;
        if (r.msg.type == kIcmpEchoReply) ++replies;
        if (!r.kernelTime) ++unstamped;
      }
    }
    if (replies != kBurst) {
      err += "read " + std::to_string(replies) + " of " + std::to_string(kBurst) + " replies\n";
    }
    if (unstamped > 0) err += std::to_string(unstamped) + " messages without a kernel instant\n";
    return err;
  });
}

}  // namespace
}  // namespace pathgauge

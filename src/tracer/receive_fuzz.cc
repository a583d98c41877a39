// Arbitrary bytes through the whole receive path into a tracer that has probes pending, in the
// three shapes a socket hands them over: a raw datagram with its IPv4 header, a datagram-socket
// read, and an error-queue record, with or without a kernel instant. Input: form byte, flag
// byte, selector byte, then the payload. The input also decides which sends fail.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "hop/hop.h"
#include "platform/icmp_message.h"
#include "platform/icmp_socket.h"
#include "testing/fake_clock.h"
#include "testing/fake_resolver.h"
#include "testing/inert_deps.h"
#include "testing/packets.h"
#include "tracer/tracer.h"

namespace pathgauge {
namespace {

constexpr int64_t kHops = 8;
constexpr int64_t kPid =
    packets::kProbeId;  // the canned packets' own, so the seeds match as they are

// Flag byte.
constexpr uint8_t kPatchId = 0x01;     // write the tracer's identifier where the message keeps it
constexpr uint8_t kPatchSeq = 0x02;    // write a sequence number that was really sent
constexpr uint8_t kSweep = 0x04;       // run a timeout sweep after the message
constexpr uint8_t kOtherPeer = 0x08;   // a sender that is not an address
constexpr uint8_t kFailSend = 0x10;    // send one more probe first, which the socket refuses
constexpr uint8_t kStamp = 0x20;       // the message carries a kernel instant...
constexpr uint8_t kStampAhead = 0x40;  // ...after the clock's reading, else before it
constexpr uint8_t kSendStamp = 0x80;   // send and answer one more probe, with a transmit instant

// No network: sends are dropped, but the sequence numbers of the latest ones are kept so the
// fuzzer can answer real pending probes. A send it was told to refuse fails, and the tracer
// takes that probe back. Nothing is ever received from here.
class SinkSocket final : public IcmpSocket {
 public:
  std::optional<uint16_t> KernelIdentifier() const override { return std::nullopt; }
  Result<void> SetTtl(int) override { return Ok(); }
  void RefuseNextSend() { refuse_ = true; }
  // The transmit instant the next sends report, somewhere around the send; none by default.
  void StampSends(std::optional<SteadyTime> at) { stamp_ = at; }
  std::optional<SteadyTime> SentAt() override { return stamp_; }
  Result<void> SendTo(std::span<const uint8_t> msg, Ipv4) override {
    if (std::exchange(refuse_, false)) return MakeError("send: refused");
    if (msg.size() >= 8) {
      recent_[next_ % recent_.size()] = static_cast<uint16_t>(msg[6] << 8 | msg[7]);
      ++next_;
    }
    return Ok();
  }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<size_t> ReceiveBatch(std::span<ReceiveSlot>) override {
    return Error{"receive: i/o timeout", nullptr, true};
  }
  void Close() override {}

  uint16_t Recent(uint8_t pick) const { return recent_[pick % recent_.size()]; }
  uint16_t Latest() const { return recent_[(next_ + recent_.size() - 1) % recent_.size()]; }

 private:
  std::array<uint16_t, 2 * kHops> recent_{};
  size_t next_ = 0;
  bool refuse_ = false;
  std::optional<SteadyTime> stamp_;
};

struct Rig {
  FakeClock clock;
  FakeResolver resolver;
  SinkSocket* socket = nullptr;  // owned by the tracer
  std::unique_ptr<Tracer> tracer;
};

// Built once and never destroyed: a hop's reverse-lookup thread may still be using the resolver.
Rig& TheRig() {
  static Rig* rig = [] {
    Rig* r = new Rig;
    r->resolver.SetHost("fuzz.test", std::vector<std::string>{"198.18.0.1"});
    TracerDeps deps;
    KeepOffTheSystem(deps);
    deps.resolver = &r->resolver;
    deps.clock = &r->clock;
    deps.processId = [] { return kPid; };
    Result<std::unique_ptr<Tracer>> made =
        NewTracer("fuzz.test", kHops, std::chrono::seconds(1), std::chrono::seconds(3), deps);
    if (!made.ok()) __builtin_trap();
    r->tracer = std::move(made).value();
    auto socket = std::make_unique<SinkSocket>();
    r->socket = socket.get();
    r->tracer->SetSocketForTest(std::move(socket));
    return r;
  }();
  return *rig;
}

void put16(std::span<uint8_t> b, size_t at, uint16_t v) {
  if (at + 2 > b.size()) return;
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// Writes id and seq where the matcher will look for them in the ICMP message at `icmp`: the echo
// header itself for an Echo Reply, else the Echo header inside the quoted datagram.
void steer(std::span<uint8_t> b, size_t icmp, uint8_t flags, uint16_t seq) {
  if (icmp >= b.size()) return;
  size_t echo = icmp;
  if (b[icmp] == kIcmpTimeExceeded || b[icmp] == kIcmpDestUnreachable) {
    const size_t quoted = icmp + 8;
    if (quoted >= b.size()) return;
    echo = quoted + static_cast<size_t>(b[quoted] & 0x0F) * 4;
  }
  if (flags & kPatchId) put16(b, echo + 4, static_cast<uint16_t>(kPid));
  if (flags & kPatchSeq) put16(b, echo + 6, seq);
}

void checkInvariants(const Tracer& t) {
  for (const std::shared_ptr<Hop>& hop : t.hops()) {
    const HopSnapshot s = hop->Snapshot();
    if (s.sent < 0 || s.recv < 0 || s.recv > s.sent) __builtin_trap();
    if (!(s.loss >= 0 && s.loss <= 100)) __builtin_trap();
    if (s.history.size() > static_cast<size_t>(kHistoryLen)) __builtin_trap();
    // The clock only moves forward, so no round-trip time can be negative.
    if (!(s.last >= 0) || !(s.best >= 0) || !(s.worst >= s.best) || !std::isfinite(s.stddev)) {
      __builtin_trap();
    }
  }
  const int64_t active = t.MaxActive();
  if (active < 1 || active > t.maxHops()) __builtin_trap();
}

void fuzzOne(const uint8_t* data, size_t size) {
  if (size < 3) return;
  Rig& rig = TheRig();
  Tracer& tracer = *rig.tracer;

  if (tracer.PendingCount() < static_cast<size_t>(kHops)) {
    for (int64_t ttl = 1; ttl <= kHops; ++ttl) tracer.sendProbe(ttl);
  }

  const uint8_t form = data[0] % 3;
  const uint8_t flags = data[1];
  const uint8_t pick = data[2];
  std::vector<uint8_t> payload(data + 3, data + size);
  std::span<uint8_t> p(payload);
  if (flags & kFailSend) {
    // The taken-back probe's number is the latest one handed out; answers to it must find
    // nothing.
    rig.socket->RefuseNextSend();
    tracer.sendProbe(pick % kHops + 1);
  }
  if (flags & kSendStamp) {
    // Answered at once, so it leaves nothing behind; its time comes from the transmit instant
    // where that is plausible.
    rig.socket->StampSends(rig.clock.Now() + std::chrono::microseconds(int64_t{pick} - 128));
    tracer.sendProbe(pick % kHops + 1);
    rig.socket->StampSends(std::nullopt);
    tracer.handleReply(rig.socket->Latest(), Ipv4{{198, 18, 0, 9}}, rig.clock.Now(), false,
                       rig.clock.Now());
  }
  const uint16_t seq = rig.socket->Recent(pick);

  rig.clock.Advance(std::chrono::milliseconds(pick));
  const SteadyTime now = rig.clock.Now();
  std::optional<SteadyTime> kernelTime;
  if (flags & kStamp) {
    // Up to about a minute either side of the reading: plausible, or a step of the wall clock.
    const Duration off = std::chrono::microseconds(int64_t{pick} * pick * 1000);
    kernelTime = flags & kStampAhead ? now + off : now - off;
  }

  PeerAddr from{PeerAddr::Kind::kIp, Ipv4{{198, 18, 0, static_cast<uint8_t>(pick & 0x07)}}, 0, ""};
  if (flags & kOtherPeer) from = PeerAddr{PeerAddr::Kind::kOther, Ipv4{}, 0, "fuzz-peer"};

  switch (form) {
    case 0: {  // raw socket: the IPv4 header comes first
      if (!p.empty()) steer(p, static_cast<size_t>(p[0] & 0x0F) * 4, flags, seq);
      Result<std::span<const uint8_t>> icmp = StripIpv4Header(p);
      if (icmp.ok()) tracer.handleMessage(*icmp, from, now, kernelTime);
      break;
    }
    case 1:  // datagram socket: the ICMP message alone
      if (from.kind == PeerAddr::Kind::kIp) from.kind = PeerAddr::Kind::kIpPort;
      steer(p, 0, flags, seq);
      tracer.handleMessage(p, from, now, kernelTime);
      break;
    default: {  // error queue: type, code, the probe's destination, then the probe as sent
      if (p.size() < 6) break;
      std::span<uint8_t> original = p.subspan(6);
      if (flags & kPatchId) put16(original, 4, static_cast<uint16_t>(kPid));
      if (flags & kPatchSeq) put16(original, 6, seq);
      const std::vector<uint8_t> msg =
          RebuildIcmpError(p[0], p[1], original, {p[2], p[3], p[4], p[5]});
      tracer.handleMessage(msg, from, now, kernelTime);
      break;
    }
  }

  if (flags & kSweep) tracer.sweep(rig.clock.Now());
  checkInvariants(tracer);
}

}  // namespace
}  // namespace pathgauge

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pathgauge::fuzzOne(data, size);
  return 0;
}

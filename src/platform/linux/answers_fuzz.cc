// Arbitrary bytes through the decoding of what a socket reads, in the three shapes it reads them:
// a raw datagram with its IPv4 header, a datagram-socket read, and an error-queue entry (type,
// then our Echo Request as it went out). Input: form byte, flag byte, selector byte, then the
// payload. Whatever is taken for an answer says what the bytes say; the raw socket's kernel
// filter keeps every datagram taken; a time made of any instants is never negative.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "platform/icmp_message.h"
#include "platform/linux/socket_parts.h"
#include "platform/linux/stamps.h"

namespace pathgauge {
namespace {

constexpr uint16_t kId = 0x3039;
constexpr uint8_t kPatchId = 0x01;  // write our identifier where the message keeps it

void Check(bool holds) {
  if (!holds) std::abort();
}

uint16_t At16(std::span<const uint8_t> b, size_t at) {
  return b.size() >= at + 2 ? ReadBe16(b, at) : 0;
}

void writeBe16(std::span<uint8_t> b, size_t at, uint16_t v) {
  if (b.size() < at + 2) return;
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// The identifier where an answer keeps it: an Echo Reply's own, else the quoted request's.
void PatchId(std::span<uint8_t> icmp) {
  if (icmp.empty()) return;
  if (icmp[0] == kIcmpEchoReply) return writeBe16(icmp, 4, kId);
  if (icmp.size() > 8) writeBe16(icmp, 8 + static_cast<size_t>(icmp[8] & 0x0F) * 4 + 4, kId);
}

// An answer as the bytes of its ICMP message say.
void CheckAnswer(const Answer& a, std::span<const uint8_t> icmp, Ipv4 from) {
  Check(a.from == from && !a.rtt);
  switch (icmp[0]) {
    case kIcmpEchoReply:
      Check(a.kind == AnswerKind::kEchoReply && a.seq == At16(icmp, 6) && At16(icmp, 4) == kId);
      break;
    case kIcmpTimeExceeded:
    case kIcmpDestUnreachable: {
      const size_t h = static_cast<size_t>(icmp[8] & 0x0F) * 4;
      Check(a.kind ==
            (icmp[0] == kIcmpTimeExceeded ? AnswerKind::kTimeExceeded : AnswerKind::kUnreachable));
      Check(icmp[8 + h] == kIcmpEchoRequest && At16(icmp, 8 + h + 4) == kId &&
            a.seq == At16(icmp, 8 + h + 6));
      break;
    }
    default:
      Check(false);
  }
}

// One end of a datagram socket pair with the raw socket's filter on it, and the other end.
struct Filtered {
  int in = -1;
  int out = -1;
  Filtered() {
    int pair[2];
    Check(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) == 0);
    in = pair[0];
    out = pair[1];
    Check(AttachFilter(in, IdentifierFilter(kId)).ok());
  }
  bool Keeps(std::span<const uint8_t> datagram) const {
    if (datagram.empty()) return false;  // a datagram socket pair carries none
    Check(send(out, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size()));
    uint8_t buf[2048];
    return recv(in, buf, sizeof buf, MSG_DONTWAIT) >= 0;
  }
};

void FuzzOne(const uint8_t* data, size_t size) {
  if (size < 3) return;
  static const Filtered filter;
  const uint8_t form = data[0] % 3;
  const uint8_t flags = data[1];
  const uint8_t pick = data[2];
  std::vector<uint8_t> payload(data + 3, data + size);
  const std::span<uint8_t> p(payload);
  const Ipv4 from{{198, 18, 0, static_cast<uint8_t>(pick & 0x07)}};
  switch (form) {
    case 0: {  // raw socket: the IPv4 header comes first
      if (!p.empty() && (flags & kPatchId)) {
        PatchId(p.subspan(std::min(p.size(), static_cast<size_t>(p[0] & 0x0F) * 4)));
      }
      Result<std::span<const uint8_t>> icmp = StripIpv4Header(p);
      const std::optional<Answer> a = icmp.ok() ? ParseAnswer(*icmp, kId, from) : std::nullopt;
      if (a) CheckAnswer(*a, *icmp, from);
      // Its filter drops nothing the socket would take.
      if (a && p.size() <= 2048) Check(filter.Keeps(p));
      break;
    }
    case 1: {  // datagram socket: the ICMP message alone
      if (flags & kPatchId) PatchId(p);
      const std::optional<Answer> a = ParseAnswer(p, kId, from);
      if (a) CheckAnswer(*a, p, from);
      break;
    }
    default: {  // error queue: the type, then the probe as it went out
      if (p.empty()) break;
      const std::span<uint8_t> echo = p.subspan(1);
      if (flags & kPatchId) writeBe16(echo, 4, kId);
      const std::optional<Answer> a = ParseRouterError(p[0], echo, kId, from);
      if (!a) break;
      Check(a->from == from && !a->rtt && echo[0] == kIcmpEchoRequest && At16(echo, 4) == kId);
      Check(a->seq == At16(echo, 6) && a->reached() == (p[0] != kIcmpTimeExceeded));
      break;
    }
  }
  // Instants from the input: a send, a read after it, a receive stamp anywhere, the wall clock
  // maybe set in between. A time, where one is given, is never negative nor longer than the span.
  using std::chrono::microseconds;
  const SteadyTime sent{std::chrono::hours(1)};
  const SteadyTime read = sent + microseconds(pick * 37);
  const int64_t gap = 1'000'000'000;
  const SendRecord record{sent, WallCheck{0, gap}, (flags & 0x10) ? gap + (pick << 12) : 0};
  const Arrival at{
      read,
      (flags & 0x20) ? std::optional<int64_t>(sent.time_since_epoch().count() + gap +
                                              (int64_t{pick} - 100) * 1000)
                     : std::nullopt,
      WallCheck{static_cast<uint64_t>((flags >> 6) & 1), gap + int64_t{flags & 0x80} * 999},
      (flags & 0x04) != 0};
  if (const std::optional<Duration> rtt = RoundTrip(record, at)) {
    Check(*rtt >= Duration::zero() && *rtt <= read - sent + kSlack);
  }
}

}  // namespace
}  // namespace pathgauge

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pathgauge::FuzzOne(data, size);
  return 0;
}

// The tracer's whole view of the network: one ICMP socket, raw or datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/ipv4.h"
#include "util/clock.h"
#include "util/result.h"

namespace pathgauge {

// Who sent a received message.
struct PeerAddr {
  enum class Kind {
    kIp,      // a raw socket's sender: an address
    kIpPort,  // a datagram socket's sender: an address and a port
    kOther,   // anything else; `text` is its own text form
  };
  Kind kind = Kind::kIp;
  Ipv4 ip;
  uint16_t port = 0;
  std::string text;
};

struct Received {
  size_t size = 0;  // bytes written to the buffer, starting at the ICMP type byte
  PeerAddr from;
  // When the kernel took the message in, on the steady clock: a message that waited in the queue
  // keeps its true instant. Nothing where the kernel gave no such stamp.
  std::optional<SteadyTime> kernelTime;
  // The same instant as the kernel stamped it, on the wall clock, in nanoseconds since the
  // epoch: where the socket gives this, it gives no kernelTime. Nothing where the kernel gave no
  // stamp.
  std::optional<int64_t> kernelWallNs;
};

// A transmit stamp read some time after its send: the Echo Request's sequence number, and when
// the message went to the device, on the wall clock as the kernel stamped it.
struct SendStamp {
  int64_t seq = 0;
  int64_t wallNs = 0;
};

// One look at the wall clock beside the steady one: how many times the socket has seen the wall
// clock set (stepped) so far, and the wall clock minus the steady one, in nanoseconds, as it was
// read. Two looks with the same count saw no step between them, however far apart.
struct WallCheck {
  uint64_t sets = 0;
  int64_t gapNs = 0;
};

// One place in a batch read: the caller's buffer, and what was read into it.
struct ReceiveSlot {
  std::span<uint8_t> buf;
  Received got;
};

class IcmpSocket {
 public:
  virtual ~IcmpSocket() = default;

  // The identifier the kernel puts on our Echo Requests, where it chooses one itself (a datagram
  // socket writes its local port there); nothing when the sender's identifier goes out unchanged.
  virtual std::optional<uint16_t> KernelIdentifier() const = 0;
  // Asks the socket to hand over only answers that can be ours: Echo Replies carrying `id`, and
  // Time Exceeded and Destination Unreachable messages quoting an Echo Request that carries it.
  // A hint that sheds load where every ICMP message on the host arrives (a raw socket under a
  // flood); the caller still checks every message it gets. Sockets that filter by themselves,
  // and fakes, need do nothing.
  virtual Result<void> KeepOnlyIdentifier(uint16_t /*id*/) { return Ok(); }
  // The tracer's probe timeout, told once before the first send: a socket that gives up on an
  // answer by itself waits at least this long. Others need do nothing.
  virtual void ExpectAnswersWithin(Duration /*timeout*/) {}
  // Outgoing unicast time-to-live.
  virtual Result<void> SetTtl(int ttl) = 0;
  // Sends one ICMP message (starting at its type byte) to `dst`.
  virtual Result<void> SendTo(std::span<const uint8_t> msg, Ipv4 dst) = 0;
  // When the last successful SendTo's message left, as the kernel stamped it on its way to the
  // device, on the steady clock; nothing where the socket has no such stamp by the time SendTo
  // returns, or gives its stamps through TakeSendStamps. Only the sender asks, right after its
  // SendTo.
  virtual std::optional<SteadyTime> SentAt() { return std::nullopt; }
  // The transmit stamps queued since the last call, oldest first, at most `out.size()`; how
  // many. Whoever reads calls it after each read and before handling what the read took: a
  // message is stamped before it leaves, so each answer read finds its probe's stamp taken. (A
  // socket whose stamps come on the queue it reads finds them with the read.)
  // Safe beside a SendTo in another thread, not beside another TakeSendStamps.
  virtual size_t TakeSendStamps(std::span<SendStamp> /*out*/) { return 0; }
  // Looks at the wall clock (see WallCheck); any thread. Sockets without wall-clock stamps, and
  // fakes that do not care, see no steps and no gap.
  virtual WallCheck CheckWallClock() { return {}; }
  // Whether each send's instant is the kernel's transmit stamp (through TakeSendStamps), and not
  // a clock reading that a pause before the send would put early.
  virtual bool StampsSends() const { return false; }
  // When the attempt that succeeded in the last SendTo began, on the steady clock: later than
  // the call itself where the socket had to wait for room first. Nothing where the socket cannot
  // tell. Only the sender asks, right after its SendTo.
  virtual std::optional<SteadyTime> SendAttemptAt() { return std::nullopt; }
  // Receives after this instant fail with an error for which IsTimeout() holds.
  virtual Result<void> SetReadDeadline(SteadyTime deadline) = 0;
  // Receives at least one and at most `slots.size()` ICMP messages, each into its own slot's
  // buffer without any IPv4 header in front of it; the result is how many, in the order they
  // were read. With none waiting it waits: a deadline that passes gives an IsTimeout() error, a
  // closed socket some other error.
  virtual Result<size_t> ReceiveBatch(std::span<ReceiveSlot> slots) = 0;
  // Receives one message into `buf`: a batch of one.
  Result<Received> Receive(std::span<uint8_t> buf) {
    ReceiveSlot slot{buf, {}};
    Result<size_t> n = ReceiveBatch(std::span<ReceiveSlot>(&slot, 1));
    if (!n.ok()) return n.error();
    return std::move(slot.got);
  }
  // Closes the socket. Safe while another thread is blocked in ReceiveBatch() or SendTo(): those
  // then return an error. Calling it again does nothing.
  virtual void Close() = 0;
};

// Opens a raw IPv4 ICMP socket bound to 0.0.0.0, or, failing that, an unprivileged datagram ICMP
// socket bound to 0.0.0.0:0. The error is the second attempt's.
Result<std::unique_ptr<IcmpSocket>> OpenIcmpSocket();

}  // namespace pathgauge

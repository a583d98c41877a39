// The tracer's whole view of the network: it sends probes and reads answers as values. Each
// system's socket owns its bytes, its stamps and its clock handling; nothing here is a packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/ipv4.h"
#include "util/clock.h"
#include "util/result.h"

namespace pathgauge {

enum class AnswerKind {
  kEchoReply,     // the target itself answered: the path ends here
  kTimeExceeded,  // a router on the way: the probe's time-to-live ran out there
  kUnreachable,   // Destination Unreachable, of any code: the path ends here too
};

// One answer to one of our probes.
struct Answer {
  uint16_t seq = 0;  // the probe it answers
  AnswerKind kind = AnswerKind::kEchoReply;
  Ipv4 from;  // who sent it
  // From the probe's send to the answer's arrival, as the socket measured it with its own
  // stamps; nothing where it cannot be told (the clock was set in between, say). The answer
  // still counts as received.
  std::optional<Duration> rtt;

  bool reached() const { return kind != AnswerKind::kTimeExceeded; }
  bool operator==(const Answer&) const = default;
};

// What a socket needs to know before the first probe.
struct ProbeSocketSettings {
  uint16_t identifier = 0;       // marks our Echo Requests, where the system lets us choose it
  Duration timeout{0};           // the longest the tracer waits for an answer
  const Clock* clock = nullptr;  // the steady clock every reading comes from; null: the system's
};

class ProbeSocket {
 public:
  virtual ~ProbeSocket() = default;

  // Sends probe `seq` to `to` with time-to-live `ttl`, and notes when it left. Called by one
  // thread at a time; safe beside Read and Close in others.
  virtual Result<void> Send(Ipv4 to, uint16_t seq, int ttl) = 0;
  // Waits until `deadline` for the first answer to any of our probes, then, where waiting costs
  // the answers nothing of their times, up to `gather` more for others to join it; gives at most
  // `out.size()`, oldest first, and how many. Everything else the network sends is dropped here.
  // A deadline that passes with no answer gives an error for which IsTimeout() holds; a closed
  // socket, another error. One reader at a time.
  virtual Result<size_t> Read(std::span<Answer> out, SteadyTime deadline, Duration gather) = 0;
  // Ends at once, from any thread, the gathering of a Read that already has answers, which then
  // returns what it has: true when one was under way (its answers are on their way to the
  // reader), false when none was, and then it costs no system call. A display calls it before a
  // frame, so that the frame shows what has arrived.
  virtual bool EndGather() = 0;
  // Ends a Send or Read in progress in another thread, and every one after it. Calling it again
  // does nothing.
  virtual void Close() = 0;
};

// The system's socket: on Linux a raw ICMP socket, else a datagram ICMP socket (the error is the
// second attempt's); on Windows the ICMP helper API.
Result<std::unique_ptr<ProbeSocket>> OpenProbeSocket(const ProbeSocketSettings& settings);

}  // namespace pathgauge

// The receive thread: reads every ICMP message, keeps the answers to our own probes and records
// each on the hop of its probe's time-to-live.
#include <algorithm>
#include <optional>
#include <vector>

#include "platform/icmp_message.h"
#include "tracer/tracer.h"

namespace pathgauge {
Ipv4 peerString(const PeerAddr& from) {
  switch (from.kind) {
    case PeerAddr::Kind::kIp:
    case PeerAddr::Kind::kIpPort:
      return from.ip;  // a datagram socket's port means nothing to a hop
    case PeerAddr::Kind::kOther:
      break;
  }
  return Ipv4{};
}

Duration GatherWait(Duration timeout) {
  return std::clamp(timeout / 16, Duration::zero(), kGatherWait);
}

void Tracer::receiveLoop() {
  const Duration gather = GatherWait(timeout_);
  const Duration helped = gather * kHelpedGathers;
  // The last read took only messages stamped with their arrival: the next read is a look at
  // what is queued, and when that finds nothing the receiver gathers, and the prober and the
  // screen may read for it meanwhile. A look that finds more (a flood) is handled at once, so a
  // full queue is read at full speed.
  bool look = false;
  bool gathered = false;  // the next read follows a gathering
  while (!stop_.Given()) {
    gate_.StartRead(look);
    // The deadline bounds how long a quiet socket hides the stop signal; one that has passed
    // already (the clock's epoch) makes the read a look.
    (void)conn_->SetReadDeadline(look ? SteadyTime{} : clock_->Now() + kReadWait);
    Result<ReadTaken> got = readAndHandle(gathered);
    gathered = false;
    if (!got.ok()) {
      const bool emptied = look && IsTimeout(got.error());
      gate_.EndRead();
      if (emptied && gather > Duration::zero()) {
        look = gate_.GatherBetweenReads(gather, helped, PendingCount() > 0);
        gathered = true;
      } else {
        look = false;
      }
      // A deadline is the idle case; anything else is dropped and read again at once, unless it
      // came from Stop() closing the socket, which the loop condition sees.
      continue;
    }
    gate_.EndRead();
    look = gather > Duration::zero() && got->allStamped;
  }
}

bool Tracer::readForReceiver() {
  (void)conn_->SetReadDeadline(SteadyTime{});
  Result<ReadTaken> got = readAndHandle(true);
  // The receiver sees to anything but an empty queue.
  if (!got.ok()) return !IsTimeout(got.error());
  return !got->allStamped || got->count >= readSlots_.size();
}

Result<Tracer::ReadTaken> Tracer::readAndHandle(bool gathered) {
  Result<size_t> got = conn_->ReceiveBatch(readSlots_);
  // Read once for the whole batch, right after the read: each message's own kernel stamp is
  // what counts, and these readings only tell whether it can be used. The transmit stamps are
  // taken even after a read that found nothing, so none wait for long.
  Arrival at;
  at.now = clock_->Now();
  at.clocks = conn_->CheckWallClock();
  at.gathered = gathered;
  applySendStamps();
  if (!got.ok()) return got.error();
  ReadTaken taken{std::min(*got, readSlots_.size()), true};
  for (size_t i = 0; i < taken.count; ++i) {
    const ReceiveSlot& slot = readSlots_[i];
    const size_t n = std::min(slot.got.size, slot.buf.size());
    at.wallNs = slot.got.kernelWallNs;
    at.steady = slot.got.kernelTime;
    handleMessage(slot.buf.first(n), slot.got.from, at);
    taken.allStamped = taken.allStamped && (at.wallNs || at.steady);
  }
  return taken;
}

void Tracer::applySendStamps() {
  // Taken after the read: a probe is stamped before it leaves, so every answer just read finds
  // its probe's stamp among these. Each names its probe by the sequence number.
  DrainSendStamps(*conn_, sendStamps_, [this](std::span<const SendStamp> stamps) {
    MutexLock lock(mu_);
    for (const SendStamp& s : stamps) {
      auto it = probes_.find(s.seq);
      // None: answered, expired or taken back, and nothing to mend.
      if (it != probes_.end()) it->second.sentWallNs = s.wallNs;
    }
  });
}

TimingFallbacks Tracer::Fallbacks() const {
  return TimingFallbacks{timedByReading_.load(std::memory_order_relaxed),
                         untimed_.load(std::memory_order_relaxed)};
}

bool Tracer::CatchUp(Duration limit) {
  switch (gate_.WaitToReadForFrame(limit)) {
    case GatherGate::FrameRead::kNotNeeded:
      return true;
    case GatherGate::FrameRead::kTimedOut:
      return false;
    case GatherGate::FrameRead::kReadNow:
      break;
  }
  gate_.DoneReadingForReceiver(readForReceiver());
  return true;
}

void Tracer::handleMessage(std::span<const uint8_t> msg, const PeerAddr& from, SteadyTime now,
                           std::optional<SteadyTime> kernelTime) {
  Arrival at;
  at.now = now;
  at.steady = kernelTime;
  handleMessage(msg, from, at);
}

void Tracer::handleMessage(std::span<const uint8_t> msg, const PeerAddr& from, const Arrival& at) {
  Result<IcmpMessage> m = ParseIcmp(msg);
  if (!m.ok()) return;
  // Only the type is tested before the identifier; the code never is, so every kind of
  // Destination Unreachable ends the path.
  switch (m->type) {
    case kIcmpEchoReply:
      if (m->id == icmpId_) handleReply(m->seq, peerString(from), at, true);
      return;
    case kIcmpTimeExceeded:
    case kIcmpDestUnreachable: {
      const QuotedProbe q = extractOriginalICMP(m->body);
      if (q.found && q.id == icmpId_) {
        handleReply(q.seq, peerString(from), at, m->type == kIcmpDestUnreachable);
      }
      return;
    }
    default:
      return;  // Echo Requests included: not an answer
  }
}

void Tracer::handleReply(int64_t seq, Ipv4 peer, SteadyTime now, bool reached,
                         std::optional<SteadyTime> kernelTime) {
  Arrival at;
  at.now = now;
  at.steady = kernelTime;
  handleReply(seq, peer, at, reached);
}

std::optional<Duration> Tracer::roundTrip(const Pending& p, SteadyTime sent, const Arrival& at) {
  // What an answer's time may be off by where the clocks are related over a short span (the
  // gap of one look carried to the send, the noise of a look) or a step is too small to see.
  constexpr Duration kSlack = std::chrono::microseconds(10);
  // The longest the probe can have been on its way: from the steady reading before the send to
  // the one after the read.
  const Duration span = at.now - sent;
  if (at.wallNs) {
    // One clock, the wall clock, at both ends: the kernel's transmit stamp, or else the reading
    // right before the send (the steady one and the wall clock's gap to it, looked at just
    // before).
    const int64_t sentWall =
        p.sentWallNs != 0 ? p.sentWallNs : sent.time_since_epoch().count() + p.clocks.gapNs;
    const Duration d(*at.wallNs - sentWall);
    auto within = [&](Duration t) { return t >= -kSlack && t <= span + kSlack; };
    if (at.clocks.sets == p.clocks.sets) {
      // Nobody set the clock between the two looks, which enclose both instants.
      if (within(d)) return std::max(d, Duration::zero());
    } else {
      // The clock was set somewhere between the send and the read, by the move of the gap. Where
      // that step cannot have fallen between the two instants (the time would then lie outside
      // what the steady clock allows), the difference is still one of an unset clock.
      const Duration step(at.clocks.gapNs - p.clocks.gapNs);
      if (within(d) && !within(d - step)) return std::max(d, Duration::zero());
    }
    // A step between the two instants, or one the look could not place: no time is right.
    untimed_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  if (at.steady) {
    // A steady instant of the socket's own, where it lies between the send and the read.
    if (*at.steady <= at.now && *at.steady >= sent) return *at.steady - sent;
    return std::max(at.now - sent, Duration::zero());
  }
  // No stamp of its own: the reading right after the read is the arrival, unless the read came
  // after a gathering, which would add its wait.
  if (at.gathered) {
    untimed_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  timedByReading_.fetch_add(1, std::memory_order_relaxed);
  return std::max(span, Duration::zero());  // never negative, even on a test clock set back
}

void Tracer::handleReply(int64_t seq, Ipv4 peer, const Arrival& at, bool reached) {
  int64_t ttl = 0;
  std::optional<Duration> elapsed;
  {
    MutexLock lock(mu_);
    auto it = probes_.find(seq);
    // No entry: a duplicate, an answer after its probe expired, or to a probe taken back.
    if (it == probes_.end()) return;
    ttl = it->second.ttl;
    elapsed = roundTrip(it->second, sendInstants_.Of(seq, it->second.filed), at);
    probes_.erase(it);
  }
  if (ttl < 1 || ttl > maxHops_) return;
  hops_[ttl - 1]->RecordReply(peer, elapsed, reached);
  if (!reached) return;
  MutexLock lock(mu_);
  if (maxActive_ > ttl) maxActive_ = ttl;  // never raised again
}

}  // namespace pathgauge

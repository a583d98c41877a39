// The receive thread: reads every ICMP message, keeps the answers to our own probes and records
// each on the hop of its probe's time-to-live.
#include <algorithm>
#include <optional>
#include <vector>

#include "platform/icmp_message.h"
#include "tracer/tracer.h"

namespace pathgauge {
QuotedProbe extractOriginalICMP(std::span<const uint8_t> quoted) {
  // An IPv4 header is at least 20 bytes, and the Echo header 8 more.
  if (quoted.size() < 28) return {};
  const size_t h = static_cast<size_t>(quoted[0] & 0x0F) * 4;
  if (h < 20 || quoted.size() < h + 8) return {};
  return QuotedProbe{ReadBe16(quoted, h + 4), ReadBe16(quoted, h + 6), true};
}

std::string peerString(const PeerAddr& from) {
  switch (from.kind) {
    case PeerAddr::Kind::kIp:
    case PeerAddr::Kind::kIpPort:
      return from.ip.ToString();  // a datagram socket's port means nothing to a hop
    case PeerAddr::Kind::kOther:
      break;
  }
  return from.text;
}

Duration GatherWait(Duration timeout) {
  return std::clamp(timeout / 16, Duration::zero(), kGatherWait);
}

void Tracer::receiveLoop() {
  const Duration gather = GatherWait(timeout_);
  const Duration helped = gather * kHelpedGathers;
  // The last read took only messages stamped with their arrival: the next read is a look at
  // what is queued, and when that finds nothing the receiver gathers, lending its place to the
  // prober and the screen. A look that finds more (a flood) is handled at once, so a full queue
  // is read at full speed.
  bool look = false;
  while (!stop_.Given()) {
    gate_.BeginRead(look);
    // The deadline bounds how long a quiet socket hides the stop signal; one that has passed
    // already (the clock's epoch) makes the read a look.
    (void)conn_->SetReadDeadline(look ? SteadyTime{} : clock_->Now() + kReadWait);
    Result<ReadTaken> got = readAndHandle();
    if (!got.ok()) {
      const bool emptied = look && IsTimeout(got.error());
      gate_.EndRead();
      look = emptied && gather > Duration::zero() && gate_.Wait(gather, helped);
      // A deadline is the idle case; anything else is dropped and read again at once, unless it
      // came from Stop() closing the socket, which the loop condition sees.
      continue;
    }
    gate_.EndRead();
    look = gather > Duration::zero() && got->allStamped;
  }
}

bool Tracer::readInPlace() {
  (void)conn_->SetReadDeadline(SteadyTime{});
  Result<ReadTaken> got = readAndHandle();
  // The receiver sees to anything but an empty queue.
  if (!got.ok()) return !IsTimeout(got.error());
  return !got->allStamped || got->count >= readSlots_.size();
}

Result<Tracer::ReadTaken> Tracer::readAndHandle() {
  Result<size_t> got = conn_->ReceiveBatch(readSlots_);
  // Read once for the whole batch, right after the read: each message's own kernel instant is
  // what counts, and this reading only stands in where that is missing or implausible. The
  // transmit stamps are taken even after a read that found nothing, so none wait for long.
  const SteadyTime now = clock_->Now();
  applySendStamps(now);
  if (!got.ok()) return got.error();
  ReadTaken taken{std::min(*got, readSlots_.size()), true};
  for (size_t i = 0; i < taken.count; ++i) {
    const ReceiveSlot& slot = readSlots_[i];
    const size_t n = std::min(slot.got.size, slot.buf.size());
    handleMessage(slot.buf.first(n), slot.got.from, now, slot.got.kernelTime);
    taken.allStamped = taken.allStamped && slot.got.kernelTime.has_value();
  }
  return taken;
}

void Tracer::applySendStamps(SteadyTime now) {
  // Taken after the read: a probe is stamped before it leaves, so every answer just read finds
  // its probe's stamp among these.
  // Oldest first: a take that fills the buffer may leave the newest behind, so it goes on.
  for (;;) {
    const size_t n = conn_->TakeSendStamps(sendStamps_);
    if (n == 0) return;
    {
      MutexLock lock(mu_);
      for (size_t i = 0; i < n; ++i) applySendStamp(sendStamps_[i], now);
    }
    if (n < sendStamps_.size()) return;
  }
}

void Tracer::applySendStamp(const SendStamp& stamp, SteadyTime now) {
  // Probes leave at least kPacing apart and each is stamped within its send, so a stamp that
  // lies well before the send its count names belongs to an earlier one: the kernel's count has
  // run ahead, and the sends before are tried, a few at most. One only a little early is off by
  // the clocks' conversion, and is not used.
  constexpr uint32_t kMostDrift = 8;
  constexpr Duration kWellBefore = std::chrono::milliseconds(1);
  if (stamp.at > now) return;
  for (uint32_t back = 0; back <= kMostDrift; ++back) {
    const uint32_t send = stamp.send - stampDrift_ - back;
    const uint64_t slot = sendSeqSlot(send).load(std::memory_order_acquire);
    if (static_cast<uint32_t>(slot >> 32) != send) return;  // not sent yet, or long ago
    const int64_t seq = static_cast<int64_t>(slot & 0xFFFF);
    auto it = probes_.find(seq);
    if (it == probes_.end()) return;  // answered, expired or taken back: nothing to mend
    const SteadyTime sentAt = sendInstant(seq, it->second.sent);
    if (stamp.at >= sentAt) {
      stampDrift_ += back;
      sendAtSlot(seq).store(packSendInstant(seq, stamp.at - it->second.sent),
                            std::memory_order_release);
      return;
    }
    if (sentAt - stamp.at < kWellBefore) return;
  }
}

bool Tracer::CatchUp(Duration limit) {
  switch (gate_.BorrowForFrame(limit)) {
    case GatherGate::Borrow::kNotNeeded:
      return true;
    case GatherGate::Borrow::kTimedOut:
      return false;
    case GatherGate::Borrow::kTaken:
      break;
  }
  gate_.GiveBack(readInPlace());
  return true;
}

void Tracer::handleMessage(std::span<const uint8_t> msg, const PeerAddr& from, SteadyTime now,
                           std::optional<SteadyTime> kernelTime) {
  Result<IcmpMessage> m = ParseIcmp(msg);
  if (!m.ok()) return;
  // Only the type is tested before the identifier; the code never is, so every kind of
  // Destination Unreachable ends the path.
  switch (m->type) {
    case kIcmpEchoReply:
      if (m->id == pid_) handleReply(m->seq, peerString(from), now, true, kernelTime);
      return;
    case kIcmpTimeExceeded:
    case kIcmpDestUnreachable: {
      const QuotedProbe q = extractOriginalICMP(m->body);
      if (q.found && q.id == pid_) {
        handleReply(q.seq, peerString(from), now, m->type == kIcmpDestUnreachable, kernelTime);
      }
      return;
    }
    default:
      return;  // Echo Requests included: not an answer
  }
}

void Tracer::handleReply(int64_t seq, const std::string& peer, SteadyTime now, bool reached,
                         std::optional<SteadyTime> kernelTime) {
  int64_t ttl = 0;
  Duration elapsed{0};
  {
    MutexLock lock(mu_);
    auto it = probes_.find(seq);
    // No entry: a duplicate, an answer after its probe expired, or to a probe taken back.
    if (it == probes_.end()) return;
    ttl = it->second.ttl;
    const SteadyTime sent = sendInstant(seq, it->second.sent);
    // The kernel's instant is wall-clock time moved onto the steady clock; a step of the wall
    // clock shows as an instant after the reading taken after the read, or before the probe
    // left. Then the reading is the better instant.
    SteadyTime received = now;
    if (kernelTime && *kernelTime <= now && *kernelTime >= sent) received = *kernelTime;
    elapsed = received - sent;
    if (elapsed < Duration::zero()) elapsed = Duration::zero();  // a clock set back in a test
    probes_.erase(it);
  }
  const int64_t ns = elapsed.count();
  // Whole seconds and the nanoseconds apart, so that each converts to a double exactly.
  const int64_t wholeSeconds = ns / 1000000000;
  const double rttMs =
      (static_cast<double>(wholeSeconds) + static_cast<double>(ns % 1000000000) / 1e9) * 1000;
  if (ttl < 1 || ttl > maxHops_) return;
  hops_[ttl - 1]->recordRecv(rttMs, peer, reached);
  if (!reached) return;
  MutexLock lock(mu_);
  if (maxActive_ > ttl) maxActive_ = ttl;  // never raised again
}

}  // namespace pathgauge

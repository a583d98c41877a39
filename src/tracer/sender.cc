// The probe thread: rounds of Echo Requests, one per time-to-live in use, 3 ms apart.
#include <algorithm>
#include <array>
#include <optional>
#include <thread>

#include "platform/icmp_message.h"
#include "platform/pause.h"
#include "tracer/tracer.h"

namespace pathgauge {
namespace {

// The same 9 bytes in every probe: round-trip times come from the pending table, not the data.
constexpr std::array<uint8_t, 9> kProbeData = {'p', 'a', 't', 'h', 'g', 'a', 'u', 'g', 'e'};

constexpr int kSeqShift = 48;
constexpr uint64_t kOffsetMask = (uint64_t{1} << kSeqShift) - 1;  // about 78 hours of nanoseconds

}  // namespace

uint64_t Tracer::packSendInstant(int64_t seq, Duration afterFiling) {
  const int64_t ns = afterFiling.count();
  if (seq < 1 || seq > 0xFFFF || ns < 0 || static_cast<uint64_t>(ns) > kOffsetMask) return 0;
  return static_cast<uint64_t>(seq) << kSeqShift | static_cast<uint64_t>(ns);
}

SteadyTime Tracer::sendInstant(int64_t seq, SteadyTime filed) {
  const uint64_t v = sendAtSlot(seq).load(std::memory_order_acquire);
  // Another sequence number sharing the slot, or none yet: the filing is the best we know.
  if (static_cast<int64_t>(v >> kSeqShift) != seq) return filed;
  return filed + Duration(static_cast<int64_t>(v & kOffsetMask));
}

int64_t Tracer::nextSeq() {
  MutexLock lock(mu_);
  seqCtr_ = seqCtr_ % 65535 + 1;  // 1..65535, then 1 again; never 0
  return seqCtr_;
}

void Tracer::sendProbe(int64_t ttl) {
  if (ttl < 1 || ttl > maxHops_) return;
  const int64_t seq = nextSeq();
  // Encoded before any lock is taken.
  Result<std::vector<uint8_t>> msg = EncodeEcho(kIcmpEchoRequest, static_cast<uint16_t>(icmpId_),
                                                static_cast<uint16_t>(seq), kProbeData);
  if (!msg.ok()) return;  // the number stays used; nothing else changed

  // Entry and sent count exist before the probe leaves, so every answer finds its entry. Its
  // send instant is not known yet: an answer that comes first is measured from the filing.
  std::atomic<uint64_t>& sendAt = sendAtSlot(seq);
  sendAt.store(0, std::memory_order_relaxed);
  // Before everything the answer is measured by: the look at the read tells whether the wall
  // clock was set since.
  const WallCheck clocks = conn_ != nullptr ? conn_->CheckWallClock() : WallCheck{};
  SteadyTime filed;
  {
    MutexLock lock(mu_);
    filed = clock_->Now();
    probes_[seq] = Pending{ttl, filed, clocks, 0};
  }
  Hop& hop = *hops_[ttl - 1];
  hop.recordSent();

  bool sent = false;
  {
    MutexLock lock(sendMu_);
    if (conn_ != nullptr) {
      // A failure leaves the probe with the time-to-live the socket last accepted.
      (void)conn_->SetTtl(static_cast<int>(ttl));
      // Nothing between this reading and the send: a pause before it (a lock, the time-to-live
      // call) no longer counts in the round-trip time.
      const SteadyTime beforeSend = clock_->Now();
      const uint64_t before = packSendInstant(seq, beforeSend - filed);
      sendAt.store(before, std::memory_order_release);
      sent = conn_->SendTo(*msg, targetIP_).ok();
      // Closer still, where the socket tells: the start of the attempt that went through (a send
      // may first wait for room in a full buffer), and better yet its own stamp as the probe
      // went to the device. Each must lie between the readings either side of the send, and the
      // stamp after the attempt. An answer the receiver has handled meanwhile was measured from
      // the reading before the send. The kernel's transmit stamps on the wall clock come later,
      // through a reader (applySendStamps).
      if (sent) {
        const SteadyTime afterSend = clock_->Now();
        SteadyTime at = beforeSend;
        if (std::optional<SteadyTime> attempt = conn_->SendAttemptAt()) {
          if (*attempt >= beforeSend && *attempt <= afterSend) at = *attempt;
        }
        if (std::optional<SteadyTime> stamp = conn_->SentAt()) {
          if (*stamp >= at && *stamp <= afterSend) at = *stamp;
        }
        if (at != beforeSend) {
          uint64_t expected = before;
          sendAt.compare_exchange_strong(expected, packSendInstant(seq, at - filed),
                                         std::memory_order_release, std::memory_order_relaxed);
        }
      }
    }
  }
  if (sent) return;

  // The probe never left: it counts neither as sent nor as lost. Should the sweeper have expired
  // the entry meanwhile (a timeout of 0), that timeout is its outcome and the count stays.
  bool removed = false;
  {
    MutexLock lock(mu_);
    removed = probes_.erase(seq) > 0;
  }
  if (removed) hop.TakeBackSent();
}

void Tracer::probeLoop() {
  // Between probes the prober reads what the receiver gathers, once a gathering's worth of time
  // has passed since the last read: it is awake anyway, where waking the receiver would cost
  // more than the read. Not where the send instant is a clock reading: on a busy machine the
  // longer wake-ups made a pre-emption between that reading and the send likelier, and the
  // round-trip time would keep it.
  const Duration gather = conn_->StampsSends() ? GatherWait(timeout_) : Duration::zero();
  const Duration age = std::max(gather - kPacing, Duration::zero());
  probeRounds([this, gather, age](Duration d) {
    // The stop signal may wait out the short pause after a probe: a plain sleep is one system
    // call, where waiting on the signal takes a lock and two.
    if (d <= kPacing) {
      if (gather > Duration::zero()) {
        gate_.SetProberNear(true);
        if (gate_.TryBorrow(age)) gate_.GiveBack(readInPlace());
      }
      Pause(d);
      return stop_.Given();
    }
    gate_.SetProberNear(false);
    return stop_.WaitFor(d);
  });
  gate_.SetProberNear(false);
}

void Tracer::probeRounds(const std::function<bool(Duration)>& wait) {
  while (!stop_.Given()) {
    int64_t active = 0;
    {
      MutexLock lock(mu_);
      active = maxActive_;  // once per round: a lowering mid-round does not shorten it
    }
    for (int64_t ttl = 1; ttl <= active; ++ttl) {
      if (stop_.Given()) return;
      sendProbe(ttl);
      if (wait(kPacing)) return;  // the pause follows the last probe too
    }
    // Measured from the end of the round; zero or less means no wait.
    if (interval_ > Duration::zero()) {
      if (wait(interval_)) return;
    } else if (active < 1 && wait(kPacing)) {
      return;  // nothing to send and no interval: without this pause the loop would spin
    }
  }
}

}  // namespace pathgauge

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

}  // namespace

int64_t Tracer::nextSeq() {
  MutexLock lock(mu_);
  return advanceSeq();
}

int64_t Tracer::advanceSeq() {
  seqCtr_ = seqCtr_ % 65535 + 1;  // 1..65535, then 1 again; never 0
  return seqCtr_;
}

void Tracer::sendProbe(int64_t ttl) {
  if (ttl < 1 || ttl > maxHops_) return;
  // Entry and sent count exist before the probe leaves, so every answer finds its entry.
  const Filed entry = fileEntry(ttl);
  // An echo type: this cannot fail.
  const std::vector<uint8_t> msg =
      std::move(EncodeEcho(kIcmpEchoRequest, static_cast<uint16_t>(icmpId_),
                           static_cast<uint16_t>(entry.seq), kProbeData))
          .value();
  Hop& hop = *hops_[ttl - 1];
  hop.RecordSent();
  if (!transmit(entry.seq, ttl, msg, entry.at)) takeBack(entry.seq, hop);
}

Tracer::Filed Tracer::fileEntry(int64_t ttl) {
  // Before everything the answer is measured by: the look at the read tells whether the wall
  // clock was set since.
  const WallCheck clocks = conn_ != nullptr ? conn_->CheckWallClock() : WallCheck{};
  MutexLock lock(mu_);
  const int64_t seq = advanceSeq();
  // Its send instant is not known yet: an answer that comes first is measured from the filing.
  sendInstants_.Forget(seq);
  const SteadyTime filed = clock_->Now();
  probes_[seq] = Pending{ttl, filed, clocks, 0};
  return Filed{seq, filed};
}

bool Tracer::transmit(int64_t seq, int64_t ttl, std::span<const uint8_t> msg, SteadyTime filed) {
  MutexLock lock(sendMu_);
  if (conn_ == nullptr) return false;
  // A failure leaves the probe with the time-to-live the socket last accepted.
  (void)conn_->SetTtl(static_cast<int>(ttl));
  // Nothing between this reading and the send: a pause before it (a lock, the time-to-live
  // call) no longer counts in the round-trip time.
  const SteadyTime beforeSend = clock_->Now();
  const uint64_t recorded = sendInstants_.Record(seq, beforeSend - filed);
  if (!conn_->SendTo(msg, targetIP_).ok()) return false;
  refineSendInstant(seq, recorded, beforeSend, filed);
  return true;
}

void Tracer::refineSendInstant(int64_t seq, uint64_t recorded, SteadyTime beforeSend,
                               SteadyTime filed) {
  // Closer still where the socket tells (SendInstantWithin). An answer the receiver has handled
  // meanwhile was measured from the reading before the send. The kernel's transmit stamps on the
  // wall clock come later, through a reader (applySendStamps).
  const SteadyTime afterSend = clock_->Now();
  const std::optional<SteadyTime> attempt = conn_->SendAttemptAt();
  const std::optional<SteadyTime> stamp = conn_->SentAt();
  const SteadyTime at = SendInstantWithin(beforeSend, afterSend, attempt, stamp);
  if (at != beforeSend) sendInstants_.Refine(seq, recorded, at - filed);
}

void Tracer::takeBack(int64_t seq, Hop& hop) {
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
  // What the gate was last told, so that only a change takes its lock.
  bool readsBetweenProbes = false;
  auto tellGate = [this, &readsBetweenProbes](bool reads) {
    if (reads == readsBetweenProbes) return;
    readsBetweenProbes = reads;
    gate_.SetProberReadsBetweenProbes(reads);
  };
  probeRounds([this, gather, age, &tellGate](Duration d) {
    // The stop signal may wait out the short pause after a probe: a plain sleep is one system
    // call, where waiting on the signal takes a lock and two.
    if (d <= kPacing) {
      if (gather > Duration::zero()) {
        tellGate(true);
        if (gate_.TryReadForReceiver(age)) gate_.DoneReadingForReceiver(readForReceiver());
      }
      Pause(d);
      return stop_.Given();
    }
    tellGate(false);
    return stop_.WaitFor(d);
  });
  gate_.SetProberReadsBetweenProbes(false);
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

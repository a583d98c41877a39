#include "tracer/sweeper.h"

#include <chrono>

namespace pathgauge {

Sweeper::Sweeper(ProbeTable& table, std::span<const std::shared_ptr<Hop>> hops, Duration timeout,
                 const Clock& clock)
    : table_(table), hops_(hops), timeout_(timeout), clock_(clock) {}

void Sweeper::Run() {
  for (;;) {
    const SteadyTime now = clock_.Now();
    const SteadyTime next = SweepDue(now);
    MutexLock lock(mu_);
    if (stopped_) return;
    if (next == SteadyTime::max()) {
      while (!stopped_) cv_.wait(mu_);
      return;
    }
    // The wait runs on the condition variable's steady clock, which the injected clock is but
    // for tests: only the span is carried over.
    const auto wakeAt = std::chrono::steady_clock::now() + (next - now);
    while (!stopped_ && cv_.wait_until(mu_, wakeAt) != std::cv_status::timeout) {
    }
  }
}

void Sweeper::Stop() {
  {
    MutexLock lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

SteadyTime Sweeper::SweepDue(SteadyTime now) {
  if (!ticks_) ticks_.emplace(now, kSweepPeriod);
  const SteadyTime due = skipToUsefulTick(now);
  if (due > now) return due;
  // Ages count from the tick's instant, not from this reading, however late it is.
  const SteadyTime tick = ticks_->Next(now);
  for (int64_t ttl : table_.Expire(tick, timeout_)) {
    if (ttl >= 1 && ttl <= static_cast<int64_t>(hops_.size())) {
      hops_[static_cast<size_t>(ttl - 1)]->RecordTimeout();
    }
  }
  return skipToUsefulTick(now);
}

SteadyTime Sweeper::skipToUsefulTick(SteadyTime now) {
  // A tick expires the oldest probe once it lies more than the timeout after its filing; a
  // probe filed later expires later still, and one filed from `now` on no earlier than a probe
  // filed at `now`. So with nothing pending the sweeper need not hear of the next filing.
  const SteadyTime oldest = table_.OldestFiling().value_or(now);
  if (oldest > SteadyTime::max() - timeout_ - 2 * kSweepPeriod) return SteadyTime::max();
  const SteadyTime expires = oldest + timeout_;
  const SteadyTime due = ticks_->Due();
  if (expires >= due) ticks_->SkipBefore(due + ((expires - due) / kSweepPeriod + 1) * kSweepPeriod);
  return ticks_->Due();
}

}  // namespace pathgauge

#include "tracer/sweeper.h"

#include <chrono>

namespace pathgauge {

Sweeper::Sweeper(ProbeTable& table, std::span<const std::shared_ptr<Hop>> hops, Duration timeout,
                 const Clock& clock)
    : table_(table), hops_(hops), timeout_(timeout), clock_(clock) {}

void Sweeper::Run() {
  for (;;) {
    {
      // Cleared before the look at the table: a filing after it ends the wait below.
      MutexLock lock(mu_);
      if (stopped_) return;
      filed_ = false;
    }
    const SteadyTime now = clock_.Now();
    const std::optional<SteadyTime> next = SweepDue(now);
    const bool timed = next && *next != SteadyTime::max();
    // On the steady clock, which the tracer's clock is but for tests.
    const SteadyTime wakeAt = timed ? std::chrono::steady_clock::now() + (*next - now) : now;
    MutexLock lock(mu_);
    while (!stopped_) {
      if (!timed) {
        if (filed_) break;
        waitsForFiling_ = true;
        cv_.wait(mu_);
        waitsForFiling_ = false;
      } else if (cv_.wait_until(mu_, wakeAt) == std::cv_status::timeout) {
        break;
      }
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

void Sweeper::NoteFirstFiling() {
  bool wake = false;
  {
    MutexLock lock(mu_);
    filed_ = true;
    wake = waitsForFiling_;
  }
  // A sweeper waiting for a tick sleeps on: a probe filed now expires after the pending ones.
  if (wake) cv_.notify_all();
}

std::optional<SteadyTime> Sweeper::SweepDue(SteadyTime now) {
  if (!ticks_) ticks_.emplace(now, kSweepPeriod);
  const std::optional<SteadyTime> due = skipToUsefulTick();
  if (!due || *due > now) return due;
  // Ages count from the tick's instant, not from this reading, however late it is.
  const SteadyTime tick = ticks_->Next(now);
  for (int64_t ttl : table_.Expire(tick, timeout_)) {
    if (ttl >= 1 && ttl <= static_cast<int64_t>(hops_.size())) {
      hops_[static_cast<size_t>(ttl - 1)]->RecordTimeout();
    }
  }
  return skipToUsefulTick();
}

std::optional<SteadyTime> Sweeper::skipToUsefulTick() {
  const std::optional<SteadyTime> oldest = table_.OldestFiling();
  if (!oldest) return std::nullopt;
  if (*oldest > SteadyTime::max() - timeout_ - 2 * kSweepPeriod) return SteadyTime::max();
  // A tick expires the oldest probe once it lies more than the timeout after its filing; a
  // probe filed later expires later still.
  const SteadyTime expires = *oldest + timeout_;
  const SteadyTime due = ticks_->Due();
  if (expires >= due) ticks_->SkipBefore(due + ((expires - due) / kSweepPeriod + 1) * kSweepPeriod);
  return ticks_->Due();
}

}  // namespace pathgauge

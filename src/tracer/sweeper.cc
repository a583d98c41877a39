// The sweeper: at ticks 250 ms apart, every probe older than the timeout becomes a timeout on its
// hop. Only the ticks that can expire a probe wake anyone. They are kept by the sweeper thread,
// or by a caller that wakes on a timer anyway, with the sweeper standing in while that caller is
// held up.
#include <algorithm>
#include <optional>
#include <vector>

#include "tracer/tracer.h"
#include "util/ticker.h"

namespace pathgauge {
namespace {

// How long after a due tick the stand-in wakes: a keeper that is only late (a write that took a
// little long, a busy machine slow to run it) sweeps itself, and the stand-in sleeps on.
constexpr Duration kStandInSlack = std::chrono::milliseconds(50);

}  // namespace

void Tracer::sweepLoop() {
  if (standInAlarm_ != nullptr) {
    standInLoop();
    return;
  }
  // The tick instant is the due time, not a fresh reading: ages are measured against it.
  while (!stop_.WaitUntil(sweepIfDue(clock_->Now()))) {
  }
}

void Tracer::standInLoop() {
  for (;;) {
    standInAlarm_->Wait();
    if (stop_.Given()) return;
    {
      MutexLock lock(sweepMu_);
      alarmFor_.reset();  // gone off: the keeper sets it again
    }
    // The keeper is away past a due tick: keep the ticks until it is back.
    for (;;) {
      {
        MutexLock lock(sweepMu_);
        if (!keeperAway_) break;
      }
      if (stop_.WaitUntil(sweepIfDue(clock_->Now()))) return;
    }
  }
}

SteadyTime Tracer::SweepIfDue(SteadyTime now) {
  const SteadyTime next = sweepIfDue(now);
  if (standInAlarm_ != nullptr) armStandIn();
  return next;
}

SteadyTime Tracer::sweepIfDue(SteadyTime now) {
  std::optional<SteadyTime> tick;
  {
    MutexLock lock(sweepMu_);
    if (!sweepTicks_) sweepTicks_.emplace(now, kSweepPeriod);
    // The ticks before the first that can expire a probe would find nothing; a keeper held up
    // past several of the rest gets the first of those.
    if (nextUseful_ != SteadyTime::max()) sweepTicks_->SkipBefore(nextUseful_);
    if (sweepTicks_->Due() <= now) tick = sweepTicks_->Next(now);
  }
  if (tick) sweep(*tick);

  // A tick expires a probe only once it lies more than the timeout after the probe's filing, so
  // the ticks before that of the oldest entry would find nothing. A probe filed later expires
  // later still, and one filed from now on no earlier than `now` plus the timeout.
  SteadyTime oldest = now;
  {
    MutexLock lock(mu_);
    for (const auto& [seq, p] : probes_) oldest = std::min(oldest, p.filed);
  }
  MutexLock lock(sweepMu_);
  const SteadyTime due = sweepTicks_->Due();
  SteadyTime next = due;
  if (timeout_ > Duration::zero()) {
    if (oldest > SteadyTime::max() - timeout_ - kSweepPeriod) {
      next = SteadyTime::max();  // no tick within the clock's range expires anything
    } else if (const SteadyTime expires = oldest + timeout_; expires >= due) {
      next = due + ((expires - due) / kSweepPeriod + 1) * kSweepPeriod;  // the first beyond it
    }
  }
  nextUseful_ = next;
  return next;
}

void Tracer::SweepKeeperAway(bool away) {
  if (standInAlarm_ == nullptr) return;
  {
    MutexLock lock(sweepMu_);
    keeperAway_ = away;
  }
  // The alarm is set already, unless it went off while the keeper was only late.
  if (away) armStandIn();
}

void Tracer::armStandIn() {
  // Set for the next useful tick whenever that moves, and left set: a keeper that sweeps in time
  // moves it on before it goes off, so the frames' writes cost no system call for it.
  SteadyTime due;
  {
    MutexLock lock(sweepMu_);
    if (!sweepTicks_ || alarmFor_ == nextUseful_) return;
    alarmFor_ = nextUseful_;
    due = nextUseful_;
  }
  if (due == SteadyTime::max()) {
    standInAlarm_->Clear();
  } else {
    standInAlarm_->Set(due - clock_->Now() + kStandInSlack);
  }
}

void Tracer::sweep(SteadyTime tick) {
  std::vector<int64_t> expired;  // time-to-live of each probe expired, in the order found
  {
    MutexLock lock(mu_);
    for (auto it = probes_.begin(); it != probes_.end();) {
      if (tick - it->second.filed > timeout_) {  // strictly: an age equal to the timeout stays
        expired.push_back(it->second.ttl);
        it = probes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (int64_t ttl : expired) {
    if (ttl >= 1 && ttl <= maxHops_) hops_[ttl - 1]->RecordTimeout();
  }
}

}  // namespace pathgauge

// The sweeper: four times a second, every probe older than the timeout becomes a timeout on its
// hop. The ticks are kept by the sweeper thread, or by a caller that wakes on a timer anyway,
// with the sweeper standing in while that caller is held up.
#include <vector>

#include "tracer/tracer.h"

namespace pathgauge {
namespace {

// How long after a due tick the stand-in wakes: a keeper that comes back meanwhile (a write that
// took a little long) sweeps itself, and the stand-in sleeps on.
constexpr Duration kStandInSlack = std::chrono::milliseconds(10);

}  // namespace

void Tracer::sweepLoop() {
  if (standInAlarm_ != nullptr) {
    standInLoop();
    return;
  }
  // The tick instant is the due time, not a fresh reading: ages are measured against it.
  while (!stop_.WaitUntil(SweepIfDue(clock_->Now()))) {
  }
}

void Tracer::standInLoop() {
  for (;;) {
    standInAlarm_->Wait();
    if (stop_.Given()) return;
    // The keeper is away past a due tick: keep the ticks until it is back.
    for (;;) {
      {
        MutexLock lock(sweepMu_);
        if (!keeperAway_) break;
      }
      if (stop_.WaitUntil(SweepIfDue(clock_->Now()))) return;
    }
  }
}

SteadyTime Tracer::SweepIfDue(SteadyTime now) {
  SteadyTime tick;
  SteadyTime next;
  {
    MutexLock lock(sweepMu_);
    if (!sweepTicks_) sweepTicks_.emplace(now, kSweepPeriod);
    if (sweepTicks_->Due() > now) return sweepTicks_->Due();
    tick = sweepTicks_->Next(now);
    next = sweepTicks_->Due();
  }
  sweep(tick);
  return next;
}

void Tracer::SweepKeeperAway(bool away) {
  if (standInAlarm_ == nullptr) return;
  SteadyTime due;
  {
    MutexLock lock(sweepMu_);
    keeperAway_ = away;
    if (!away || !sweepTicks_) {
      standInAlarm_->Clear();
      return;
    }
    due = sweepTicks_->Due();
  }
  standInAlarm_->Set(due - clock_->Now() + kStandInSlack);
}

void Tracer::sweep(SteadyTime tick) {
  std::vector<int64_t> expired;  // time-to-live of each probe expired, in the order found
  {
    MutexLock lock(mu_);
    for (auto it = probes_.begin(); it != probes_.end();) {
      if (tick - it->second.sent > timeout_) {  // strictly: an age equal to the timeout stays
        expired.push_back(it->second.ttl);
        it = probes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (int64_t ttl : expired) {
    if (ttl >= 1 && ttl <= maxHops_) hops_[ttl - 1]->recordTimeout();
  }
}

}  // namespace pathgauge

#pragma once

#include "util/clock.h"

namespace pathgauge {

// The due times of a periodic tick whose missed ticks do not pile up. Ticks fall due at
// start + k * period. A consumer that was busy past several due times gets the first of them at
// once (it was waiting, like a one-slot queue) and the rest are dropped.
class Ticker {
 public:
  Ticker(SteadyTime start, Duration period) : due_(start + period), period_(period) {}

  // The instant at which the next tick falls due, given the time `now` at which the consumer
  // starts waiting for it. It may lie in the past: then the tick is already pending.
  SteadyTime Next(SteadyTime now) {
    SteadyTime t = due_;
    due_ = t + period_;
    while (due_ <= now) due_ += period_;
    return t;
  }

  // The instant at which the next tick falls due, without taking it.
  SteadyTime Due() const { return due_; }

  // Drops the ticks that fall due before `t`: the next is the first at or after it.
  void SkipBefore(SteadyTime t) {
    if (due_ >= t) return;
    const auto periods = (t - due_ + period_ - Duration(1)) / period_;  // rounded up
    due_ += periods * period_;
  }

 private:
  SteadyTime due_;
  Duration period_;
};

}  // namespace pathgauge

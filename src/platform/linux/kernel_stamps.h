// The kernel's software stamps among a message's control data, and how a wall-clock stamp is
// brought onto the steady clock.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>

#include "platform/clock.h"

namespace pathgauge {

// The kernel's software stamp among a message's control data: wall-clock nanoseconds, or
// nothing. A receive stamp comes as SCM_TIMESTAMPNS, a transmit stamp as the first of the three
// of SCM_TIMESTAMPING.
std::optional<int64_t> WallStamp(const msghdr& mh);

// The steady and the wall clock read back to back, right after a read: a wall-clock stamp then
// lies as far before the steady reading as it lies before the wall-clock one.
class ClockPair {
 public:
  static ClockPair Now();
  ClockPair(int64_t steadyNs, int64_t wallNs) : steadyNs_(steadyNs), wallNs_(wallNs) {}
  SteadyTime ToSteady(int64_t wallNs) const {
    return SteadyTime(Duration(steadyNs_ - (wallNs_ - wallNs)));
  }

 private:
  int64_t steadyNs_;
  int64_t wallNs_;
};

}  // namespace pathgauge

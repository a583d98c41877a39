// The kernel's software stamps among a message's control data, and how a wall-clock stamp is
// brought onto the steady clock.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>

#include "util/clock.h"

namespace pathgauge {

// The kernel's software stamp among a message's control data: wall-clock nanoseconds, or
// nothing. A receive stamp comes as SCM_TIMESTAMPNS, a transmit stamp as the first of the three
// of SCM_TIMESTAMPING.
std::optional<int64_t> WallStamp(const msghdr& mh);

// A transmit stamp read from a socket's error queue with SOF_TIMESTAMPING_OPT_ID: the send it
// belongs to, counted by the kernel from 0 per socket, and its wall-clock nanoseconds.
struct TransmitStamp {
  uint32_t key = 0;
  int64_t wallNs = 0;
};
// The transmit stamp among `mh`'s control data: nothing where the entry is not a software
// transmit stamp (another origin, or the kernel had no stamp to give).
std::optional<TransmitStamp> ReadTransmitStamp(const msghdr& mh);

// The steady and the wall clock read back to back: a wall-clock stamp lies as far before the
// steady reading as it lies before the wall-clock one, as long as the gap between the two clocks
// has not moved since the stamp was taken.
class ClockPair {
 public:
  static ClockPair Now();
  ClockPair(int64_t steadyNs, int64_t wallNs) : steadyNs_(steadyNs), wallNs_(wallNs) {}
  SteadyTime ToSteady(int64_t wallNs) const {
    return SteadyTime(Duration(steadyNs_ - (wallNs_ - wallNs)));
  }
  // Wall minus steady, in nanoseconds: constant while nobody sets the wall clock.
  int64_t gapNs() const { return wallNs_ - steadyNs_; }

 private:
  int64_t steadyNs_;
  int64_t wallNs_;
};

// Converts the stamps of one reader (or one sender) with a clock pair read right after each read,
// and tells when they cannot be trusted: the wall clock was stepped since the pair before, so a
// stamp taken before the step, converted with the gap after it, would be off by the step (and a
// step smaller than the time a message waited would still look plausible to the caller). Then
// the stamps of that read are dropped and the caller measures from its own reading. Not thread
// safe: one per thread that reads.
class StampClock {
 public:
  // The most the gap may move between two pairs and the stamps still count: well above what a
  // slewing clock drifts (at most 500 ppm, 50 µs in a 100 ms wait), far below a step that shows.
  static constexpr int64_t kMaxGapMoveNs = 200'000;

  using Reader = ClockPair (*)();
  explicit StampClock(Reader read = ClockPair::Now) : read_(read), before_(read()) {}

  // Reads a pair before a wait or a send: the stamps that come after it are judged against it.
  void Before() { before_ = read_(); }
  // Reads a pair right after a read: the pair to convert that read's stamps with, or nothing
  // when the gap moved by more than kMaxGapMoveNs since the pair before. It becomes the pair
  // the next read's stamps are judged against.
  std::optional<ClockPair> After();

 private:
  const Reader read_;
  ClockPair before_;
};

}  // namespace pathgauge

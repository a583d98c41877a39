// The kernel's software stamps among a message's control data, and the watch on the wall clock
// that tells whether two of them may be subtracted.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "platform/icmp_socket.h"
#include "platform/linux/unique_fd.h"
#include "util/clock.h"

namespace pathgauge {

// The kernel's software stamp among a message's control data: wall-clock nanoseconds, or
// nothing. A receive stamp comes as SCM_TIMESTAMPNS, a transmit stamp as the first of the three
// of SCM_TIMESTAMPING.
std::optional<int64_t> WallStamp(const msghdr& mh);

// How a transmit stamp names the send it belongs to.
enum class StampKey {
  // Each send gave its stamp an id of its own (SCM_TS_OPT_ID, Linux 6.13 on): the probe's
  // sequence number. Nothing of the packet comes back with the stamp (OPT_TSONLY).
  kId,
  // The kernel numbers the stamps itself, and its count runs ahead of the sends where it also
  // counts one refused for want of room; the stamp comes with a copy of the packet as it went
  // to the device, whose Echo header names the probe.
  kPacket,
};

// The transmit stamp among `mh`'s control data, for the probe that `packet` (the bytes the entry
// carried, from the link-layer header on) or the stamp's id names: nothing where the entry is not
// a software transmit stamp, the kernel had no stamp to give, or the probe cannot be told.
std::optional<SendStamp> ReadTransmitStamp(const msghdr& mh, std::span<const uint8_t> packet,
                                           StampKey key);

// The sequence number of the Echo Request inside `packet`, a datagram as it went to the device:
// the IPv4 header is looked for behind whatever link-layer header comes first.
std::optional<int64_t> EchoSeqInPacket(std::span<const uint8_t> packet);

// The steady and the wall clock read back to back.
class ClockPair {
 public:
  static ClockPair Now();
  ClockPair(int64_t steadyNs, int64_t wallNs) : steadyNs_(steadyNs), wallNs_(wallNs) {}
  // Wall minus steady, in nanoseconds: constant while nobody sets the wall clock.
  int64_t gapNs() const { return wallNs_ - steadyNs_; }

 private:
  int64_t steadyNs_;
  int64_t wallNs_;
};

// Counts the settings (steps) of the wall clock, which the kernel stamps messages by: two
// stamps taken between the same two looks with the same count are a span of one clock that
// nobody set, and their difference is the time between them. The kernel itself tells of a
// setting (a timer that a setting of the wall clock cancels); the process's own reading of the
// wall clock is only the cue to ask, where the gap to the steady clock moved since the last
// look, so that a look costs no system call while nobody sets the clock. A process whose wall
// clock reads differently from the kernel's therefore sees no steps that never were. Without
// such a timer every move of the gap counts. Any thread.
class WallClockWatch {
 public:
  // A move of the gap below this is not looked into: it moves no time by as much as 0.01 ms, and
  // the noise of one pair of readings stays below it.
  static constexpr int64_t kQuietNs = 2'000;

  using Reader = ClockPair (*)();
  // `setTimer`: whether to ask the kernel (tests of the fallback pass false).
  explicit WallClockWatch(Reader read = ClockPair::Now, bool setTimer = true);

  WallCheck Check();

 private:
  bool arm();
  bool clockWasSet();

  const Reader read_;
  UniqueFd timer_;
  std::mutex m_;  // held by a look that finds the gap moved
  // Written only under m_, read by every look.
  std::atomic<int64_t> lastGapNs_;
  std::atomic<uint64_t> sets_{0};
};

}  // namespace pathgauge

// When probes left and answers came: the kernel's software stamps, the socket that sends with
// transmit stamps, the watch on the wall clock those stamps are taken by, each probe's send
// record, and the round-trip time made of them.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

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

// A transmit stamp: the Echo Request's sequence number, and when it went to the device, on the
// wall clock as the kernel stamped it.
struct TransmitStamp {
  uint16_t seq = 0;
  int64_t wallNs = 0;
};

// The transmit stamp among `mh`'s control data, for the probe that `packet` (the bytes the entry
// carried, from the link-layer header on) or the stamp's id names: nothing where the entry is not
// a software transmit stamp, the kernel had no stamp to give, or the probe cannot be told.
std::optional<TransmitStamp> ReadTransmitStamp(const msghdr& mh, std::span<const uint8_t> packet,
                                               StampKey key);

// The sequence number of the Echo Request inside `packet`, a datagram as it went to the device:
// the IPv4 header is looked for behind whatever link-layer header comes first.
std::optional<uint16_t> EchoSeqInPacket(std::span<const uint8_t> packet);

// Asks the kernel of ICMP socket `fd` for a software transmit stamp of every send, named as `key`
// says, or by the id where the kernel takes one when `key` is nothing. The key in force; nothing
// where the kernel gives no stamps.
std::optional<StampKey> TurnOnTransmitStamps(int fd, std::optional<StampKey> key);

// A raw socket that sends for the raw ICMP socket and gives the kernel's transmit stamp of each
// message it sent. The stamps could come on the receiving socket itself, but each would wake a
// reader waiting in poll once more per probe, which cost about 18% more CPU per probe; this
// socket takes no ICMP in. The stamps wait in its error queue until whoever reads takes them,
// many in one system call.
class TransmitStamper {
 public:
  // Asks for a software transmit stamp of every message and takes in no ICMP at all; an invalid
  // one when any of that fails, and the receiving socket then sends itself. `key`: how stamps
  // name their sends; by default the id where the kernel takes one.
  static TransmitStamper Open(std::optional<StampKey> key = std::nullopt);
  TransmitStamper() = default;

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  StampKey key() const { return key_; }

  // The stamps queued since the last call, oldest first, at most `out.size()`. One thread at a
  // time; safe beside a send and DropQueued in another.
  size_t Drain(std::span<TransmitStamp> out);
  // Drops every stamp queued: while the sender waits for room they would end each wait at once
  // (POLLERR). False when there was none.
  bool DropQueued();

 private:
  TransmitStamper(UniqueFd fd, StampKey key) : fd_(std::move(fd)), key_(key) {}

  UniqueFd fd_;
  StampKey key_ = StampKey::kPacket;
};

// The steady and the wall clock read back to back.
struct ClockPair {
  static ClockPair Now();
  // Wall minus steady: constant while nobody sets the wall clock.
  int64_t GapNs() const { return wallNs - steadyNs; }

  int64_t steadyNs = 0;
  int64_t wallNs = 0;
};

// One look at the wall clock beside the steady one: how many times the watch has seen the wall
// clock set (stepped) so far, and the wall clock minus the steady one, in nanoseconds, as it was
// read. Two looks with the same count saw no step between them, however far apart.
struct WallCheck {
  uint64_t sets = 0;
  int64_t gapNs = 0;
};

// Counts the settings (steps) of the wall clock, which the kernel stamps messages by: two
// stamps taken between the same two looks with the same count are a span of one clock that
// nobody set. The kernel itself tells of a setting (a timer that a setting of the wall clock
// cancels); the process's own reading of the wall clock is only the cue to ask, where the gap to
// the steady clock moved since the last look, so that a look costs no system call while nobody
// sets the clock. Without such a timer every move of the gap counts. Any thread.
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

// What a probe's send left to time its answer by.
struct SendRecord {
  SteadyTime sent;     // the clock read right before the attempt that went out
  WallCheck clocks;    // the look at the wall clock right before the send
  int64_t wallNs = 0;  // the kernel's transmit stamp, once the reader took it; 0: none
};

// Each probe's send record by sequence number, written by the sender and read by the reader,
// which may handle the answer before the sender is back from the send: so it is written before
// each attempt and lives outside every lock. One slot per sequence number modulo kSlots, each
// read again when the sender wrote it meanwhile.
class SendRecords {
 public:
  static constexpr size_t kSlots = 4096;

  // The sender, right before an attempt to send probe `seq`.
  void Record(uint16_t seq, SteadyTime sent, WallCheck clocks);
  // The reader: the kernel's transmit stamp of probe `seq`, kept for the send last recorded.
  void Stamp(const TransmitStamp& stamp);
  // The reader: the record of probe `seq`, with its transmit stamp where one was taken; nothing
  // where no send of `seq` is recorded in its slot.
  std::optional<SendRecord> Find(uint16_t seq) const;

 private:
  struct Slot {
    std::atomic<uint64_t> version{0};  // odd while the sender writes; 0: never written
    std::atomic<uint32_t> seq{0};
    std::atomic<int64_t> sentNs{0};
    std::atomic<int64_t> gapNs{0};
    std::atomic<uint64_t> sets{0};
  };
  // The reader's own: the stamp and the send it was taken for.
  struct Stamped {
    int64_t sentNs = 0;
    int64_t wallNs = 0;
  };
  std::optional<SendRecord> read(uint16_t seq) const;

  std::array<Slot, kSlots> slots_;
  std::array<Stamped, kSlots> stamps_{};
};

// How an answer was read: the instants its round-trip time may be taken from.
struct Arrival {
  SteadyTime now;  // the steady clock, read right after the read
  // The kernel's receive stamp, on the wall clock, where the kernel gave one.
  std::optional<int64_t> wallNs;
  WallCheck clocks;  // the look at the wall clock right after the read
  // The read came after the reader gathered: `now` may lie far behind the answer's arrival.
  bool gathered = false;
};

// What an answer's time may be off by where the clocks are related over a short span (the gap
// of one look carried to the send, the noise of a look) or a step is too small to see.
inline constexpr Duration kSlack = std::chrono::microseconds(10);

// The round-trip time of an answer to the probe sent as `sent` says, read as `at` says; nothing
// where it cannot be told: the wall clock set between the two instants, or no stamp of the
// arrival and a read that gathered.
std::optional<Duration> RoundTrip(const SendRecord& sent, const Arrival& at);

}  // namespace pathgauge

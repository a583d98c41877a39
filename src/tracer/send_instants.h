// When each probe left, as the round-trip times count it: the lock-free table of send instants on
// the steady clock, the choice among the instants a send can tell, and the kernel's transmit
// stamps on the wall clock, which come later through whoever reads.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/icmp_socket.h"
#include "util/clock.h"

namespace pathgauge {

// Each probe's send instant on the steady clock: the clock read right before the send, or the
// socket's own instant of it where it tells one right after the send. It is written by the
// prober and read by the receiver, which may handle the answer before the prober is back from
// the send, so it lives outside the probe's entry and outside every lock: one slot per sequence
// number modulo kSlots, holding the sequence number in the top 16 bits and the nanoseconds from
// the entry's filing to the send below. 0: not sent yet.
class SendInstants {
 public:
  static constexpr size_t kSlots = 4096;

  // Before probe `seq` is filed: an answer that comes before its send is measured from the
  // filing, never from an instant another probe left in the slot.
  void Forget(int64_t seq) { slot(seq).store(0, std::memory_order_relaxed); }
  // Probe `seq` is sent `afterFiling` after its entry was filed. Gives what the slot now holds,
  // for Refine.
  uint64_t Record(int64_t seq, Duration afterFiling) {
    const uint64_t v = Pack(seq, afterFiling);
    slot(seq).store(v, std::memory_order_release);
    return v;
  }
  // A closer instant for the send that Record gave `recorded` for; kept only while the slot
  // still holds that.
  void Refine(int64_t seq, uint64_t recorded, Duration afterFiling) {
    slot(seq).compare_exchange_strong(recorded, Pack(seq, afterFiling), std::memory_order_release,
                                      std::memory_order_relaxed);
  }
  // The instant probe `seq`, filed at `filed`, was sent: the slot's, else the filing.
  SteadyTime Of(int64_t seq, SteadyTime filed) const;

  // A slot's value for probe `seq` sent `afterFiling` after its entry was filed; 0 (no instant)
  // when that cannot be told.
  static uint64_t Pack(int64_t seq, Duration afterFiling);

 private:
  std::atomic<uint64_t>& slot(int64_t seq) { return slots_[static_cast<uint64_t>(seq) % kSlots]; }
  const std::atomic<uint64_t>& slot(int64_t seq) const {
    return slots_[static_cast<uint64_t>(seq) % kSlots];
  }

  std::array<std::atomic<uint64_t>, kSlots> slots_{};
};

// The closest instant a send tells between the readings `before` and `after` either side of it:
// the start of the attempt that went through (a send may first wait for room in a full buffer),
// and better yet the socket's own stamp as the probe went to the device. Each must lie between
// the readings, and the stamp after the attempt; else `before`.
SteadyTime SendInstantWithin(SteadyTime before, SteadyTime after, std::optional<SteadyTime> attempt,
                             std::optional<SteadyTime> stamp);

// Takes every transmit stamp `conn` holds, `buf` at a time, and gives each take to `apply`.
// Oldest first: a take that fills the buffer may leave the newest behind, so it goes on.
template <typename Apply>
void DrainSendStamps(IcmpSocket& conn, std::span<SendStamp> buf, Apply&& apply) {
  for (;;) {
    const size_t n = conn.TakeSendStamps(buf);
    if (n == 0) return;
    apply(std::span<const SendStamp>(buf.first(n)));
    if (n < buf.size()) return;
  }
}

}  // namespace pathgauge

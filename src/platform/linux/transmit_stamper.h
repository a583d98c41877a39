// A raw socket that sends for a raw ICMP socket and gives the kernel's transmit stamp of each
// message it sent.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/clock.h"
#include "platform/linux/kernel_stamps.h"
#include "platform/linux/unique_fd.h"

namespace pathgauge {

// The stamps could come on the receiving socket itself, but each would wake the reader once
// more per probe, which costs about 18% more CPU per probe; this socket takes no ICMP in, so
// only the sender reads its stamps, right after each send. Only the sender uses it.
//
// Each stamp carries the kernel's count of the socket's sends (SOF_TIMESTAMPING_OPT_ID) and
// nothing of the packet (OPT_TSONLY), so a stamp is matched to its send by that count, and no
// packet is copied back. Stamps come in the order of the sends; one that comes late, after the
// send it belongs to has returned (a queue in front of the device), has an older count than the
// next send's and is dropped then.
class TransmitStamper {
 public:
  // A raw socket that asks for a software transmit stamp of every message and takes in no ICMP
  // at all (a raw socket would otherwise get a copy of every message the host receives); an
  // invalid one when any of that fails, and the receiving socket then sends itself.
  static TransmitStamper Open();

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Right before each attempt to send: the clocks, for the stamp to be judged against.
  void BeforeSend() { clock_.Before(); }
  // After a send that succeeded: its transmit stamp, or nothing when the kernel has not stamped
  // it yet or the wall clock was stepped meanwhile. Older stamps still queued are dropped.
  std::optional<SteadyTime> Take();
  // Drops every stamp queued: while the sender waits for room none can be of use, and left
  // queued they would end each wait at once (POLLERR). False when there was none.
  bool DropQueued();

 private:
  explicit TransmitStamper(UniqueFd fd) : fd_(std::move(fd)) {}
  // The next stamp queued, if any; false when none is.
  bool next(std::optional<TransmitStamp>& stamp);

  UniqueFd fd_;
  StampClock clock_;
  uint32_t nextKey_ = 0;  // the kernel's count for the next send that succeeds
};

}  // namespace pathgauge

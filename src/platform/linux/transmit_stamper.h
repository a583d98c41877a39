// A raw socket that sends for a raw ICMP socket and gives the kernel's transmit stamp of each
// message it sent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/icmp_socket.h"
#include "platform/linux/kernel_stamps.h"
#include "platform/linux/unique_fd.h"
#include "util/clock.h"

namespace pathgauge {

// The stamps could come on the receiving socket itself, but each would wake a reader waiting in
// poll once more per probe, which cost about 18% more CPU per probe when the reader still woke
// for every answer; this socket takes no ICMP in.
//
// Each stamp carries the kernel's count of the socket's sends (SOF_TIMESTAMPING_OPT_ID) and
// nothing of the packet (OPT_TSONLY), so a stamp is matched to its send by that count, and no
// packet is copied back. They wait in the error queue until whoever reads takes them, many in one
// system call, instead of the sender reading each right after its send.
class TransmitStamper {
 public:
  // A raw socket that asks for a software transmit stamp of every message and takes in no ICMP
  // at all (a raw socket would otherwise get a copy of every message the host receives); an
  // invalid one when any of that fails, and the receiving socket then sends itself.
  static TransmitStamper Open();

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // The stamps queued since the last call, oldest first, at most `out.size()`; none when the
  // wall clock was stepped since the last call, as they would be off by the step. One thread at
  // a time; safe beside a send and DropQueued in another.
  size_t Drain(std::span<SendStamp> out);
  // Drops every stamp queued: while the sender waits for room they would end each wait at once
  // (POLLERR). False when there was none.
  bool DropQueued();

 private:
  explicit TransmitStamper(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
  StampClock clock_;  // each drain's pair judged against the one before
};

}  // namespace pathgauge

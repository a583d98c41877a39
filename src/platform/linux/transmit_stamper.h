// A raw socket that sends for a raw ICMP socket and gives the kernel's transmit stamp of each
// message it sent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/clock.h"
#include "platform/linux/unique_fd.h"

namespace pathgauge {

// The stamps could come on the receiving socket itself, but each would wake the reader once
// more per probe, which costs about a third more CPU per probe; this socket takes no ICMP in, so
// only the sender reads its stamps, right after each send.
class TransmitStamper {
 public:
  // A raw socket that asks for a software transmit stamp of every message and takes in no ICMP
  // at all (a raw socket would otherwise get a copy of every message the host receives); an
  // invalid one when any of that fails, and the receiving socket then sends itself.
  static TransmitStamper Open();

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // The transmit stamp of `msg`, just sent, or nothing when the kernel has not stamped it yet (a
  // queue in front of the device). Stamps before ours, that came too late for their own probes,
  // are read and dropped. Ours is told by the message itself, which the kernel hands back with
  // its headers in front.
  std::optional<SteadyTime> Take(std::span<const uint8_t> msg);

 private:
  explicit TransmitStamper(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace pathgauge

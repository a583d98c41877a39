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

// Whether a send on the ICMP socket `fd` may give its transmit stamp an id of its own
// (SCM_TS_OPT_ID): how its stamps are best named.
StampKey StampKeyOf(int fd);
// The id to give the send of `msg`, an Echo Request, where sends name their stamps by id.
std::optional<uint32_t> StampIdOf(StampKey key, std::span<const uint8_t> msg);
// Asks the kernel of ICMP socket `fd` for a software transmit stamp of every send, named as `key`
// says (OPT_ID; with kId nothing of the packet comes back, OPT_TSONLY).
bool AskForTransmitStamps(int fd, StampKey key);

// The stamps could come on the receiving socket itself, but each would wake a reader waiting in
// poll once more per probe, which cost about 18% more CPU per probe when the reader still woke
// for every answer; this socket takes no ICMP in.
//
// Each stamp names its probe without any clock: by the stamp id each send gives (SCM_TS_OPT_ID)
// where the kernel has it, else by the copy of the packet that comes back with the stamp. They
// wait in the error queue until whoever reads takes them, many in one system call, instead of
// the sender reading each right after its send.
class TransmitStamper {
 public:
  // A raw socket that asks for a software transmit stamp of every message and takes in no ICMP
  // at all (a raw socket would otherwise get a copy of every message the host receives); an
  // invalid one when any of that fails, and the receiving socket then sends itself. `key`: how
  // stamps name their sends; by default the id where the kernel takes one.
  static TransmitStamper Open(std::optional<StampKey> key = std::nullopt);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  StampKey key() const { return key_; }

  // The stamps queued since the last call, oldest first, at most `out.size()`. One thread at a
  // time; safe beside a send and DropQueued in another.
  size_t Drain(std::span<SendStamp> out);
  // Drops every stamp queued: while the sender waits for room they would end each wait at once
  // (POLLERR). False when there was none.
  bool DropQueued();

 private:
  TransmitStamper(UniqueFd fd, StampKey key) : fd_(std::move(fd)), key_(key) {}

  UniqueFd fd_;
  StampKey key_;
};

}  // namespace pathgauge

// One recvmmsg into the caller's slots, and the kernel's receive stamps of what it read.
//
// Both kinds of socket have every message stamped as the kernel takes it in (SO_TIMESTAMPNS),
// on the ordinary and the error queue alike, so a reader that wakes late still learns when the
// message came. Reads go in batches into a few MiB of receive buffer, which a flood cannot fill
// quickly.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/icmp_socket.h"
#include "platform/linux/kernel_stamps.h"
#include "util/result.h"

namespace pathgauge {

class BatchReader {
 public:
  // The most messages one batch read takes.
  static constexpr size_t kMaxBatch = 64;

  // How a socket kind finds the ICMP message in what one read gave: the bytes from the ICMP type
  // on, or an error to drop the datagram.
  using Trim = Result<std::span<const uint8_t>> (*)(std::span<const uint8_t>);

  // The first slots of `slots`, as many as one batch takes.
  static std::span<ReceiveSlot> Fit(std::span<ReceiveSlot> slots) {
    return slots.first(std::min(slots.size(), kMaxBatch));
  }

  // Senders read by this socket get `peerKind`.
  BatchReader(PeerAddr::Kind peerKind, Trim trim) : peerKind_(peerKind), trim_(trim) {}

  // What a read from the ordinary queue gave: how many messages were kept, or the errno of a
  // failed read (no message waiting is no failure).
  struct Read {
    size_t kept = 0;
    int err = 0;
  };
  // Messages from the ordinary queue of `fd` into slots[from...], without waiting, each trimmed
  // to its ICMP message; kept messages close up, so the batch has no holes. Their wall-clock
  // stamps go to the same places among Stamps().
  Read ReadOrdinary(int fd, std::span<ReceiveSlot> slots, size_t from);

  // The wall-clock receive stamp of each slot of the last batch, where the kernel gave one.
  std::span<std::optional<int64_t>> Stamps() { return stamps_; }
  // Gives each of the first `n` slots its stamp, as the kernel gave it: the wall clock's, which
  // the caller subtracts from another of the same clock, never moved onto the steady one.
  void FinishBatch(std::span<ReceiveSlot> slots, size_t n);

 private:
  static constexpr size_t kControlSize = 128;  // room for the stamp, with plenty to spare
  struct alignas(cmsghdr) Control : std::array<uint8_t, kControlSize> {};

  const PeerAddr::Kind peerKind_;
  const Trim trim_;
  // Scratch, made once with the socket; only the one reader uses it.
  std::vector<mmsghdr> msgs_ = std::vector<mmsghdr>(kMaxBatch);
  std::vector<iovec> iov_ = std::vector<iovec>(kMaxBatch);
  std::vector<sockaddr_storage> names_ = std::vector<sockaddr_storage>(kMaxBatch);
  std::vector<Control> control_ = std::vector<Control>(kMaxBatch);
  std::vector<std::optional<int64_t>> stamps_ = std::vector<std::optional<int64_t>>(kMaxBatch);
};

}  // namespace pathgauge

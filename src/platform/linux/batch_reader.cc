/*
 * Reads a batch of datagrams without waiting, trims each to its ICMP message and closes the gaps
 * left by dropped ones. ReadOrdinary leaves the receive stamps in `stamps_`, and FinishBatch then
 * copies them into the slots, so both calls must get the same `slots`, no longer than Fit() gives.
 */
#include "platform/linux/batch_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/kernel_stamps.h"
#include "platform/linux/read_header.h"
#include "platform/linux/sockaddr.h"

namespace pathgauge {

BatchReader::Read BatchReader::ReadOrdinary(int fd, std::span<ReceiveSlot> slots, size_t from) {
  // `from` must not exceed `slots.size()`, or the unsigned difference wraps.
  const size_t want = std::min(slots.size() - from, kMaxBatch);
  for (size_t i = 0; i < want; ++i) {
    ReceiveSlot& slot = slots[from + i];
    iov_[i] = iovec{slot.buf.data(), slot.buf.size()};
    // Built anew for each read, since the kernel overwrites the header's lengths.
    msgs_[i].msg_hdr = ReadHeader(iov_[i], control_[i], &names_[i], sizeof names_[i]);
    msgs_[i].msg_len = 0;
  }
  int n;
  do {
    n = recvmmsg(fd, msgs_.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return {};
    return Read{0, err};
  }
  size_t kept = from;
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    ReceiveSlot& in = slots[from + i];
    // A message longer than its buffer comes cut to the buffer's size.
    const size_t len = std::min(static_cast<size_t>(msgs_[i].msg_len), in.buf.size());
    Result<std::span<const uint8_t>> icmp = trim_(std::span<const uint8_t>(in.buf.data(), len));
    if (!icmp.ok()) continue;  // not a datagram we can read: dropped
    ReceiveSlot& out = slots[kept];
    const size_t size = std::min(icmp->size(), out.buf.size());
    // `kept` never passes the read index, so no unread message is overwritten. memmove, because a
    // trimmed message can overlap its destination in the same buffer.
    std::memmove(out.buf.data(), icmp->data(), size);
    out.got.size = size;
    out.got.from = PeerOf(names_[i], msgs_[i].msg_hdr.msg_namelen, peerKind_);
    stamps_[kept] = WallStamp(msgs_[i].msg_hdr);
    ++kept;
  }
  return Read{kept - from, 0};
}

void BatchReader::FinishBatch(std::span<ReceiveSlot> slots, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    slots[i].got.kernelTime.reset();
    slots[i].got.kernelWallNs = stamps_[i];
  }
}

}  // namespace pathgauge

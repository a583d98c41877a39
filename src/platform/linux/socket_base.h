// What both kinds of Linux ICMP socket hold and do alike: the descriptor they read, the waiter
// that carries the read deadline and Close, the time-to-live given with each send, and the
// instant of the last send's attempt that went through.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <span>
#include <utility>

#include "platform/icmp_socket.h"
#include "platform/linux/batch_reader.h"
#include "platform/linux/kernel_stamps.h"
#include "platform/linux/socket_options.h"
#include "platform/linux/unique_fd.h"
#include "platform/linux/waiter.h"

namespace pathgauge {

class SocketBase : public IcmpSocket {
 public:
  // Given with each send; nothing reaches the kernel here.
  Result<void> SetTtl(int ttl) override { return CheckTtl(ttl, ttl_); }

  std::optional<SteadyTime> SendAttemptAt() override { return attemptAt_; }

  WallCheck CheckWallClock() override { return watch_.Check(); }

  Result<void> SetReadDeadline(SteadyTime deadline) override {
    waiter_.SetDeadline(deadline);
    return Ok();
  }

  void Close() override {
    // The descriptors stay open until the destructor: closing them here could hand their
    // numbers to new descriptors under a thread still inside Receive or SendTo. The waiter wakes
    // a waiting Receive; shutdown makes the socket itself readable (0 bytes), a second wake-up.
    if (!waiter_.Close()) return;
    shutdown(fd_.get(), SHUT_RDWR);
    closeMore();
  }

 protected:
  SocketBase(UniqueFd fd, Waiter waiter, PeerAddr::Kind peerKind, BatchReader::Trim trim)
      : fd_(std::move(fd)), waiter_(std::move(waiter)), reader_(peerKind, trim) {}

  // Any further descriptor to shut down when the socket closes.
  virtual void closeMore() {}

  // The batch read: `drain(slots)` reads what is waiting into the slots, as many as one read
  // takes, without blocking; the waiter waits between its tries.
  template <typename Drain>
  Result<size_t> receive(std::span<ReceiveSlot> slots, Drain&& drain) {
    slots = BatchReader::Fit(slots);
    if (slots.empty()) return size_t{0};
    return waiter_.Receive(fd_.get(), slots.size(), [&] { return drain(slots); });
  }

  const UniqueFd fd_;
  Waiter waiter_;
  // Only the sender touches these two.
  int ttl_ = 0;                          // 0: the system's default
  std::optional<SteadyTime> attemptAt_;  // of the last send
  BatchReader reader_;                   // only the receiver touches it
  WallClockWatch watch_;                 // the clock the kernel stamps by; any thread
};

}  // namespace pathgauge

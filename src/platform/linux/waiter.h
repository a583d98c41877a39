// Where a socket's reader and sender wait: for messages until the read deadline, for room to
// send, and in both cases for Close, which must never be kept waiting.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "platform/linux/errno_error.h"
#include "platform/linux/unique_fd.h"
#include "util/clock.h"
#include "util/result.h"

namespace pathgauge {

class Waiter {
 public:
  // An eventfd to wake every waiter with, once.
  static Result<Waiter> Open();

  Waiter(Waiter&& other) noexcept
      : wake_(std::move(other.wake_)),
        closed_(other.closed_.load()),
        deadlineNs_(other.deadlineNs_.load()) {}

  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // Marks the socket closed and wakes every waiter. True the first time only.
  bool Close();

  // Reads from then on fail with TimeoutError().
  void SetDeadline(SteadyTime deadline) {
    deadlineNs_.store(deadline.time_since_epoch().count(), std::memory_order_release);
  }

  // What a wait for messages ended with.
  enum class Woke { kReady, kPendingError, kTimeout, kClosed };
  // Waits once until `fd` is readable or has a pending error (POLLERR, which poll always
  // reports), the deadline passes or Close is called: kReady also when the deadline passed
  // during the wait, so that the reader tries once more; kTimeout when it had passed before and
  // nothing is waiting.
  Result<Woke> WaitReadable(int fd);
  // Waits until `fd` can take a datagram (POLLOUT); false once Close has been called. A
  // pending error (POLLERR, which poll reports whether asked or not) is no room: `onError` may
  // clear it and give true, and the wait goes on at once; where it gives false (an error only
  // the reader can clear), the wait pauses a little before it looks again, so as not to spin.
  template <typename OnError>
  bool WaitWritable(int fd, OnError&& onError) {
    for (;;) {
      switch (pollWritable(fd)) {
        case Room::kRoom:
          return true;
        case Room::kClosed:
          return false;
        case Room::kPendingError:
          if (!onError()) pause();
          break;
      }
    }
  }

  // The reader's loop: `drain` reads whatever is waiting without blocking and gives how many
  // messages (0: none) of the `want` it was asked for; between tries it waits for `fd`. After a
  // read that emptied the queue (fewer than `want`), the next call waits at once instead of
  // trying a read that would find nothing: the wait returns at once if anything came meanwhile.
  // A pending error that no queue holds is cleared, or it would end every wait at once.
  template <typename Drain>
  Result<size_t> Receive(int fd, size_t want, Drain&& drain) {
    bool sawPollErr = false;
    bool tryFirst = !readerEmptied_;
    for (;;) {
      if (Closed()) return ClosedError();
      if (tryFirst) {
        Result<size_t> got = drain();
        if (!got.ok()) return got;
        if (*got > 0) {
          readerEmptied_ = *got < want;
          return got;
        }
      }
      tryFirst = true;
      if (sawPollErr) {
        ClearPendingError(fd);
        sawPollErr = false;
      }
      Result<Woke> woke = WaitReadable(fd);
      if (!woke.ok()) return woke.error();
      switch (*woke) {
        case Woke::kTimeout:
          return TimeoutError();
        case Woke::kClosed:
          return ClosedError();
        case Woke::kPendingError:
          sawPollErr = true;
          break;
        case Woke::kReady:
          break;
      }
    }
  }

 private:
  static constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();
  explicit Waiter(UniqueFd wake) : wake_(std::move(wake)) {}
  // POLLERR with both queues empty: a pending error whose queue entry was never stored (a full
  // receive buffer). SO_ERROR clears it.
  static void ClearPendingError(int fd);
  enum class Room { kRoom, kPendingError, kClosed };
  Room pollWritable(int fd);
  // Waits a millisecond, or until Close.
  void pause();

  UniqueFd wake_;  // eventfd, written once by Close
  std::atomic<bool> closed_{false};
  // Steady-clock nanoseconds; written by SetDeadline, read by the reader.
  std::atomic<int64_t> deadlineNs_{kNoDeadline};
  bool readerEmptied_ = false;  // the reader's last read emptied the queue; only it touches this
};

}  // namespace pathgauge

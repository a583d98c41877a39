/*
 * Lets a reader and a sender sleep in poll while Close can still wake them. Each wait watches the
 * socket together with an eventfd that Close writes, and checks the closed flag before sleeping.
 * The results tell the loops in the header whether to try again, clear an error or stop.
 */
#include "platform/linux/waiter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>

namespace pathgauge {

Result<Waiter> Waiter::Open() {
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return ErrnoError("eventfd", errno);
  return Waiter(std::move(wake));
}

bool Waiter::Close() {
  // The exchange lets just one caller see false, so the eventfd is written once. The flag is set
  // before the write, so a woken thread finds it set.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return false;
  const uint64_t one = 1;
  // Nothing here reads the eventfd back, so it stays readable and ends later waits as well.
  [[maybe_unused]] ssize_t ignored = write(wake_.get(), &one, sizeof one);
  return true;
}

void Waiter::ClearPendingError(int fd) {
  int pending = 0;
  // Reading SO_ERROR also resets it; the value itself is not needed.
  socklen_t len = sizeof pending;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len);
}

Result<Waiter::Woke> Waiter::WaitReadable(int fd) {
  for (;;) {
    if (Closed()) return Woke::kClosed;
    const int64_t deadline = deadlineNs_.load(std::memory_order_acquire);
    timespec ts{};
    timespec* timeout = nullptr;  // no deadline set: wait until something arrives or Close
    bool due = false;
    if (deadline != kNoDeadline) {
      int64_t left = deadline - SystemClock().Now().time_since_epoch().count();
      if (left <= 0) {
        left = 0;  // only a look at what is waiting
        due = true;
      }
      ts.tv_sec = static_cast<time_t>(left / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(left % 1'000'000'000);
      timeout = &ts;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (ppoll(fds, 2, timeout, nullptr) < 0) {
      if (errno != EINTR) return ErrnoError("poll icmp socket", errno);
      continue;
    }
    // Looked at first, so Close wins over messages that are waiting.
    if (fds[1].revents != 0) return Woke::kClosed;
    if ((fds[0].revents & POLLERR) != 0) return Woke::kPendingError;
    // If the deadline passes during the wait, `due` is still false and the result is kReady; the
    // next call finds it passed and gives kTimeout if nothing came.
    if (fds[0].revents == 0 && due) return Woke::kTimeout;
    return Woke::kReady;
  }
}

Waiter::Room Waiter::pollWritable(int fd) {
  for (;;) {
    if (Closed()) return Room::kClosed;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Room::kRoom;  // let the send report it
    }
    if (fds[1].revents != 0) return Room::kClosed;
    // POLLHUP and POLLNVAL as well: the send then fails and tells why.
    if ((fds[0].revents & ~POLLERR) != 0) return Room::kRoom;
    // Only POLLERR alone gets here; together with POLLOUT it counts as room.
    if (fds[0].revents != 0) return Room::kPendingError;
  }
}

void Waiter::pause() {
  // Polls the eventfd alone, as the socket's pending error would end the pause at once.
  pollfd wake{wake_.get(), POLLIN, 0};
  (void)poll(&wake, 1, 1);
}

}  // namespace pathgauge

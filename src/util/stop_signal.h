#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "util/clock.h"

namespace pathgauge {

// A one-shot signal: given once, tested without waiting, or waited for until a deadline.
class StopSignal {
 public:
  // Gives the signal; returns false when it had been given already.
  bool Give() {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (given_.exchange(true)) return false;
    }
    cv_.notify_all();
    return true;
  }

  bool Given() const { return given_.load(std::memory_order_acquire); }

  // Waits until the signal is given or `deadline` (steady clock) has passed. Returns Given().
  bool WaitUntil(SteadyTime deadline) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_until(lock, deadline, [this] { return Given(); });
    return Given();
  }

  // Waits at most `d`. A span that would carry the deadline past the clock's range waits until
  // its end instead of wrapping into the past.
  bool WaitFor(Duration d) {
    const SteadyTime now = std::chrono::steady_clock::now();
    return WaitUntil(d > SteadyTime::max() - now ? SteadyTime::max() : now + d);
  }

 private:
  std::atomic<bool> given_{false};
  std::mutex m_;
  std::condition_variable cv_;
};

}  // namespace pathgauge

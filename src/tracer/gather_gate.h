// Where the receiver gathers answers between reads, and where the screen cuts that short: a
// frame then shows every answer that had arrived before it, gathered or not.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"

namespace pathgauge {

class GatherGate {
 public:
  // The receiver, before each read: `gathering` when this read is a look at the queue, after
  // which it may wait; until it next reads without that, a CatchUp waits for it. True when a
  // CatchUp waits for this read, which then must be a look that does not wait either.
  bool BeginRead(bool gathering) {
    std::lock_guard<std::mutex> lock(m_);
    gathering_ = gathering;
    ++begun_;
    return wanted_ > done_;
  }

  // The receiver, once a read and what it took are handled.
  void EndRead() {
    {
      std::lock_guard<std::mutex> lock(m_);
      ++done_;
    }
    cv_.notify_all();
  }

  // The receiver: waits `d`, or until a CatchUp or Close. True when a CatchUp ended it.
  bool Wait(Duration d) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, d, [&] { return closed_ || wanted_ > done_; });
    return wanted_ > done_;
  }

  // The screen: when the receiver is gathering, wakes it and waits, at most `limit`, until a
  // read begun after this call is handled. False when the limit passed first. Returns at once
  // while the receiver waits for answers, which it then reads as they come.
  bool CatchUp(Duration limit) {
    std::unique_lock<std::mutex> lock(m_);
    if (!gathering_ || closed_) return true;
    const uint64_t want = begun_ + 1;
    if (want > wanted_) wanted_ = want;
    cv_.notify_all();
    return cv_.wait_for(lock, limit, [&] { return closed_ || done_ >= want; });
  }

  // Ends every wait, now and later.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool gathering_ = false;
  bool closed_ = false;
  uint64_t begun_ = 0;   // reads begun
  uint64_t done_ = 0;    // reads handled
  uint64_t wanted_ = 0;  // the read a CatchUp waits for, counted as begun_ counts
};

}  // namespace pathgauge

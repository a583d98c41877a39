// Where the receiver gathers answers between reads, and where other threads read in its place
// meanwhile: the prober between two probes, so that the receiver need not wake up for the
// answers, and the screen before each frame, which then shows every answer that had arrived.
// One read at a time: the place is the receiver's, lent out only while it gathers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "util/clock.h"

namespace pathgauge {

class GatherGate {
 public:
  // The receiver, before each read; waits while another thread reads in its place. `look`: the
  // read only looks at the queue, and a frame waits for it; otherwise the receiver waits for
  // answers and reads each as it comes, and a frame need not wait.
  void BeginRead(bool look) {
    std::unique_lock<std::mutex> lock(m_);
    if (lent_) {
      receiverBlocked_ = true;
      receiverCv_.wait(lock, [&] { return !lent_; });
      receiverBlocked_ = false;
    }
    receiver_ = look ? Receiver::kLooking : Receiver::kReading;
  }

  // The receiver, once a read and what it took are handled.
  void EndRead() {
    {
      std::lock_guard<std::mutex> lock(m_);
      lastRead_ = std::chrono::steady_clock::now();
    }
    othersCv_.notify_all();  // a frame waiting for this look
  }

  // The receiver, after a look found the queue empty: lends out its place and waits until
  // `gather` has passed since the last read, whoever made it, or `helped` while the prober says
  // it reads between its probes. True when a read in its place handed back (more may be
  // queued), false when the time was up or the gate closed.
  bool Wait(Duration gather, Duration helped) {
    std::unique_lock<std::mutex> lock(m_);
    receiver_ = Receiver::kParked;
    othersCv_.notify_all();
    for (;;) {
      if (closed_ || handBack_) break;
      const auto due = lastRead_ + (proberNear_ ? helped : gather);
      if (std::chrono::steady_clock::now() >= due) break;
      // Only a hand-back, the prober going away and Close wake this: a read in its place does
      // not, which is the point of lending it.
      receiverCv_.wait_until(lock, due);
    }
    const bool back = handBack_;
    handBack_ = false;
    return back;
  }

  // The prober, between probes: takes the receiver's place when it gathers, nobody else reads,
  // and at least `age` has passed since the last read. True: it is taken; give it back with
  // GiveBack.
  bool TryBorrow(Duration age) {
    std::lock_guard<std::mutex> lock(m_);
    if (!lendable()) return false;
    if (std::chrono::steady_clock::now() - lastRead_ < age) return false;
    lent_ = true;
    return true;
  }

  // The screen, before a frame: takes the receiver's place when it gathers, waiting at most
  // `limit` for a look of the receiver's or another borrower's read to end. kNotNeeded: the
  // receiver waits for answers and reads each as it comes, or the gate is closed.
  enum class Borrow { kTaken, kNotNeeded, kTimedOut };
  Borrow BorrowForFrame(Duration limit) {
    std::unique_lock<std::mutex> lock(m_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timedOut = false;
    for (;;) {
      if (closed_ || receiver_ == Receiver::kReading) return Borrow::kNotNeeded;
      if (lendable()) {
        lent_ = true;
        return Borrow::kTaken;
      }
      if (timedOut) return Borrow::kTimedOut;
      timedOut = othersCv_.wait_until(lock, deadline) == std::cv_status::timeout;
    }
  }

  // After a borrowed read. `handBack`: the receiver must read on at once (the read was full,
  // or took an answer without its own stamp).
  void GiveBack(bool handBack) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(m_);
      lent_ = false;
      lastRead_ = std::chrono::steady_clock::now();
      if (handBack) handBack_ = true;
      wake = handBack || receiverBlocked_;
    }
    if (wake) receiverCv_.notify_one();
    othersCv_.notify_all();
  }

  // The prober: `near` while it pauses only between probes and reads in the receiver's place;
  // not near before a longer wait, when the receiver goes back to timing its own reads.
  void SetProberNear(bool near) {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (proberNear_ == near) return;
      proberNear_ = near;
    }
    if (!near) receiverCv_.notify_one();
  }

  // Ends every wait, now and later.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(m_);
      closed_ = true;
    }
    receiverCv_.notify_all();
    othersCv_.notify_all();
  }

 private:
  enum class Receiver { kReading, kLooking, kParked };
  bool lendable() const {
    return !closed_ && receiver_ == Receiver::kParked && !lent_ && !handBack_;
  }

  std::mutex m_;
  std::condition_variable receiverCv_;  // the receiver waits here, and is woken only for cause
  std::condition_variable othersCv_;    // frames wait here for the place
  Receiver receiver_ = Receiver::kReading;
  bool lent_ = false;             // someone reads in the receiver's place
  bool handBack_ = false;         // that read asks the receiver to read on
  bool receiverBlocked_ = false;  // the receiver waits in BeginRead for the place
  bool proberNear_ = false;
  bool closed_ = false;
  std::chrono::steady_clock::time_point lastRead_ = std::chrono::steady_clock::now();
};

}  // namespace pathgauge

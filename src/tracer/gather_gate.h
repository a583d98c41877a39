// Who reads the socket, one at a time. The receiver reads, and between reads it gathers: it
// waits a little, so that answers which carry their own arrival stamps pile up for one read.
// While it gathers, another thread may read for it, one at a time: the prober between two
// probes, so that the receiver need not wake up for the answers, and the screen before each
// frame, which then shows every answer that had arrived. A read for the receiver ends with
// DoneReadingForReceiver, which wakes the receiver only where it must read on at once.
//
//   receiver:  StartRead -> (read) -> EndRead -> [queue empty] GatherBetweenReads -> StartRead
//   prober:    SetProberReadsBetweenProbes; TryReadForReceiver -> (read) -> DoneReadingFor...
//   screen:    WaitToReadForFrame -> (read) -> DoneReadingForReceiver
#pragma once

#include <chrono>
#include <condition_variable>

#include "util/clock.h"
#include "util/thread_annotations.h"

namespace pathgauge {

class GatherGate {
 public:
  // The receiver, before each read; waits while another thread reads for it. `lookOnly`: the
  // read only looks at what is queued, and a frame waits for it; otherwise the receiver waits
  // for answers and reads each as it comes, and a frame need not wait.
  void StartRead(bool lookOnly) PG_EXCLUDES(m_) {
    MutexLock lock(m_);
    if (otherReads_) {
      receiverWaitsForTurn_ = true;
      while (otherReads_) receiverCv_.wait(m_);
      receiverWaitsForTurn_ = false;
    }
    receiver_ = lookOnly ? Receiver::kLookingAtQueue : Receiver::kWaitingForAnswers;
  }

  // The receiver, once a read and what it took are handled.
  void EndRead() PG_EXCLUDES(m_) {
    {
      MutexLock lock(m_);
      lastRead_ = std::chrono::steady_clock::now();
    }
    othersCv_.notify_all();  // a frame waiting for this look
  }

  // The receiver, after a look found the queue empty: lets others read for it and waits until
  // `gather` has passed since the last read, whoever made it, or `proberReading` while the
  // prober reads between its probes. True when it is to read on at once: a read for it asks it
  // to (more may be queued), or the prober has stopped reading between probes (its round is
  // over, and the answers that came since its last read wait). False when the time was up or
  // the gate closed, and at once when no answer is `awaited` and the prober does not read
  // between probes: there is nothing to gather, and the receiver waits for the next message.
  bool GatherBetweenReads(Duration gather, Duration proberReading, bool awaited) PG_EXCLUDES(m_) {
    MutexLock lock(m_);
    if (!awaited && !proberReads_) return false;
    receiver_ = Receiver::kGathering;
    othersCv_.notify_all();
    for (;;) {
      if (closed_ || readOnAsked_) break;
      const auto due = lastRead_ + (proberReads_ ? proberReading : gather);
      if (std::chrono::steady_clock::now() >= due) break;
      // Only a read that asks it to read on, the prober stopping its reads and Close wake this:
      // a read for it does not, which is the point of reading for it.
      receiverCv_.wait_until(m_, due);
    }
    const bool readOn = readOnAsked_;
    readOnAsked_ = false;
    return readOn;
  }

  // The prober, between probes: reads for the receiver if it gathers, nobody else reads, and at
  // least `sinceLastRead` has passed since the last read. True: read, then call
  // DoneReadingForReceiver.
  bool TryReadForReceiver(Duration sinceLastRead) PG_EXCLUDES(m_) {
    MutexLock lock(m_);
    if (!othersMayRead()) return false;
    if (std::chrono::steady_clock::now() - lastRead_ < sinceLastRead) return false;
    otherReads_ = true;
    return true;
  }

  // The screen, before a frame: reads for the receiver if it gathers, waiting at most `limit`
  // for a look of the receiver's or another thread's read for it to end. kReadNow: read, then
  // call DoneReadingForReceiver. kNotNeeded: the receiver waits for answers and reads each as
  // it comes, or the gate is closed.
  enum class FrameRead { kReadNow, kNotNeeded, kTimedOut };
  FrameRead WaitToReadForFrame(Duration limit) PG_EXCLUDES(m_) {
    MutexLock lock(m_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timedOut = false;
    for (;;) {
      if (closed_ || receiver_ == Receiver::kWaitingForAnswers) return FrameRead::kNotNeeded;
      if (othersMayRead()) {
        otherReads_ = true;
        return FrameRead::kReadNow;
      }
      if (timedOut) return FrameRead::kTimedOut;
      timedOut = othersCv_.wait_until(m_, deadline) == std::cv_status::timeout;
    }
  }

  // After a read for the receiver. `readOn`: the receiver must read on at once (the read was
  // full, or took an answer without its own stamp).
  void DoneReadingForReceiver(bool readOn) PG_EXCLUDES(m_) {
    bool wake = false;
    {
      MutexLock lock(m_);
      otherReads_ = false;
      lastRead_ = std::chrono::steady_clock::now();
      if (readOn) readOnAsked_ = true;
      wake = readOn || receiverWaitsForTurn_;
    }
    if (wake) receiverCv_.notify_one();
    othersCv_.notify_all();
  }

  // The prober: true while it pauses only between probes and reads for the receiver; false
  // before a longer wait, when the receiver goes back to timing its own reads.
  void SetProberReadsBetweenProbes(bool reads) PG_EXCLUDES(m_) {
    {
      MutexLock lock(m_);
      if (proberReads_ == reads) return;
      proberReads_ = reads;
      if (reads || receiver_ != Receiver::kGathering) return;
      // The receiver gathers, counting on the prober's reads: it reads on now.
      readOnAsked_ = true;
    }
    receiverCv_.notify_one();
  }

  // Ends every wait, now and later.
  void Close() PG_EXCLUDES(m_) {
    {
      MutexLock lock(m_);
      closed_ = true;
    }
    receiverCv_.notify_all();
    othersCv_.notify_all();
  }

 private:
  enum class Receiver { kWaitingForAnswers, kLookingAtQueue, kGathering };
  bool othersMayRead() const PG_REQUIRES(m_) {
    return !closed_ && receiver_ == Receiver::kGathering && !otherReads_ && !readOnAsked_;
  }

  Mutex m_;
  std::condition_variable_any receiverCv_;  // the receiver waits here, woken only for cause
  std::condition_variable_any othersCv_;    // frames wait here for their turn to read
  Receiver receiver_ PG_GUARDED_BY(m_) = Receiver::kWaitingForAnswers;
  bool otherReads_ PG_GUARDED_BY(m_) = false;            // another thread reads for the receiver
  bool readOnAsked_ PG_GUARDED_BY(m_) = false;           // that read asks the receiver to read on
  bool receiverWaitsForTurn_ PG_GUARDED_BY(m_) = false;  // the receiver waits in StartRead
  bool proberReads_ PG_GUARDED_BY(m_) = false;           // the prober reads between probes
  bool closed_ PG_GUARDED_BY(m_) = false;
  std::chrono::steady_clock::time_point lastRead_ PG_GUARDED_BY(m_) =
      std::chrono::steady_clock::now();
};

}  // namespace pathgauge

#pragma once

#include <memory>

#include "util/clock.h"

namespace pathgauge {

// The numbers WaitUntil() gives for the interrupt (Ctrl+C) and the termination signal.
inline constexpr int kSignalInterrupt = 2;
inline constexpr int kSignalTerminate = 15;

// Makes a write to a closed pipe or socket fail with EPIPE instead of ending the process: output
// that nobody reads any more is an error to ignore, not a reason to stop. Nothing to do where
// such a write fails by itself (Windows).
void IgnoreBrokenPipe();

// Blocks SIGINT and SIGTERM on the calling thread while it lives, so that threads started
// meanwhile inherit the block; the old mask comes back when it is destroyed. Nothing to do where
// the console's events reach only the watcher (Windows).
class SignalBlock {
 public:
  SignalBlock();
  ~SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  struct Saved;  // the system's own record of what to restore
  std::unique_ptr<Saved> saved_;
};

// The run loop's queue for SIGINT and SIGTERM. While it lives, both signals are blocked on the
// calling thread and taken from the kernel's pending set by Wait(), so they do not end the
// process. Every other thread must block them too (see SignalBlock), or a signal could land on a
// thread that does not take it. Room for one: a second signal while one is pending is dropped.
// On Windows the console's events take their place: Ctrl+C is the interrupt, Ctrl+Break and
// closing the console the termination signal.
class SignalWatcher {
 public:
  SignalWatcher();
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Waits until a signal is pending or `deadline` (steady clock) has passed. Returns the signal
  // number taken, or 0 at the deadline.
  int WaitUntil(SteadyTime deadline);

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace pathgauge

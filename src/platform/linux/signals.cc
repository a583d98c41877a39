/*
 * Turns SIGINT and SIGTERM into something a thread can wait for. Both classes block the two
 * signals for their lifetime and put the earlier mask back at the end; while blocked, a signal
 * stays pending, and WaitUntil takes it without a handler.
 */
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace pathgauge {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

struct SignalBlock::Saved {
  sigset_t mask;
};

struct SignalWatcher::Saved {
  sigset_t mask;
};

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

static_assert(SIGINT == kSignalInterrupt && SIGTERM == kSignalTerminate);

SignalBlock::SignalBlock() : saved_(std::make_unique<Saved>()) {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, &saved_->mask);
}

// The mask belongs to the calling thread, so the object must end on the thread that made it.
// Restoring the whole mask keeps blocked what was blocked before.
SignalBlock::~SignalBlock() { pthread_sigmask(SIG_SETMASK, &saved_->mask, nullptr); }

SignalWatcher::SignalWatcher() : saved_(std::make_unique<Saved>()) {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, &saved_->mask);
}

SignalWatcher::~SignalWatcher() { pthread_sigmask(SIG_SETMASK, &saved_->mask, nullptr); }

int SignalWatcher::WaitUntil(SteadyTime deadline) {
  const sigset_t set = stopSignals();
  for (;;) {
    // Recomputed on every pass, so an interrupted wait does not start its full span again.
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative time would make sigtimedwait fail with EINVAL.
    if (left.count() < 0) left = std::chrono::nanoseconds(0);  // zero still takes a pending one
    timespec ts;
    // 1.5 s left is 1500000000 ns: tv_sec 1 and tv_nsec 500000000, which must stay below one
    // second.
    ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig > 0) return sig;
    if (errno == EINTR) continue;
    return 0;  // EAGAIN: the deadline passed with nothing pending
  }
}

}  // namespace pathgauge

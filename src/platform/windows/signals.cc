#include "platform/signals.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace pathgauge {
namespace {

// The console calls the handler on a thread of its own, so the queue is process-wide: the signal
// taken (0 for none) and an event that wakes the watcher.
std::atomic<int> pending{0};
HANDLE wake = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
  int sig = 0;
  switch (event) {
    case CTRL_C_EVENT:
      sig = kSignalInterrupt;
      break;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      sig = kSignalTerminate;
      break;
    default:
      return FALSE;
  }
  int none = 0;
  if (pending.compare_exchange_strong(none, sig)) SetEvent(wake);  // room for one
  // After a close the system ends the process as soon as this returns (or 5 s later at most):
  // wait here, so that the run loop can write its stop line and exit by itself.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

struct SignalBlock::Saved {};
struct SignalWatcher::Saved {};

void IgnoreBrokenPipe() {}

SignalBlock::SignalBlock() = default;
SignalBlock::~SignalBlock() = default;

SignalWatcher::SignalWatcher() {
  if (wake == nullptr) wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto-reset
  pending.store(0);
  // A process started with Ctrl+C ignored (`start /b` does that) takes it all the same.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

SignalWatcher::~SignalWatcher() { SetConsoleCtrlHandler(onConsoleEvent, FALSE); }

int SignalWatcher::WaitUntil(SteadyTime deadline) {
  for (;;) {
    if (int sig = pending.exchange(0)) return sig;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    // Below INFINITE, so a far deadline waits in steps.
    const DWORD ms = static_cast<DWORD>(std::min<int64_t>(left.count(), 0x7fffffff));
    WaitForSingleObject(wake, ms);
  }
}

}  // namespace pathgauge

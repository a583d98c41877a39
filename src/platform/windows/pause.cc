#include "platform/pause.h"

// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <chrono>

// Windows 10 1803 and later; older systems refuse the flag.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace pathgauge {
namespace {

// Windows 11 lowers the timer resolution of a process whose window is hidden or minimized; this
// one's pause must stay as short in the background. Systems without the setting refuse it, and
// then there is nothing to opt out of.
void keepTimerResolution() {
  PROCESS_POWER_THROTTLING_STATE state{};
  state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
  state.ControlMask = PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION;
  state.StateMask = 0;  // the request is honoured, not ignored
  SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state);
}

// The system's timer period at 1 ms until the process ends, for timers without high resolution.
class OneMillisecondPeriod {
 public:
  OneMillisecondPeriod() : set_(timeBeginPeriod(1) == TIMERR_NOERROR) {}
  ~OneMillisecondPeriod() {
    if (set_) timeEndPeriod(1);
  }
  OneMillisecondPeriod(const OneMillisecondPeriod&) = delete;
  OneMillisecondPeriod& operator=(const OneMillisecondPeriod&) = delete;

 private:
  bool set_;
};

// One waitable timer per pausing thread.
class Timer {
 public:
  Timer()
      : handle_(CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                       TIMER_ALL_ACCESS)),
        highResolution_(handle_ != nullptr) {
    if (handle_ == nullptr) handle_ = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    static const bool kept = (keepTimerResolution(), true);
    (void)kept;
    if (!highResolution_) {
      static OneMillisecondPeriod period;
    }
  }
  ~Timer() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // False where the timer cannot be used.
  bool Wait(Duration d) {
    if (handle_ == nullptr) return false;
    LARGE_INTEGER due;
    // Relative, in 100 ns units, rounded up so that the pause is never short.
    due.QuadPart = -((d.count() + 99) / 100);
    if (!SetWaitableTimer(handle_, &due, 0, nullptr, nullptr, FALSE)) return false;
    return WaitForSingleObject(handle_, INFINITE) == WAIT_OBJECT_0;
  }

 private:
  HANDLE handle_;
  bool highResolution_;
};

}  // namespace

void Pause(Duration d) {
  if (d <= Duration::zero()) return;
  thread_local Timer timer;
  if (!timer.Wait(d)) std::this_thread::sleep_for(d);
}

}  // namespace pathgauge

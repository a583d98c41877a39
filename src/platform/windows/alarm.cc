// The alarm as a waitable timer: setting or cancelling it does not wake the thread that waits.
#include "platform/alarm.h"

#include <windows.h>

#include <cstdint>

namespace pathgauge {
namespace {

class WaitableTimerAlarm final : public Alarm {
 public:
  explicit WaitableTimerAlarm(HANDLE timer) : timer_(timer) {}
  ~WaitableTimerAlarm() override { CloseHandle(timer_); }
  WaitableTimerAlarm(const WaitableTimerAlarm&) = delete;
  WaitableTimerAlarm& operator=(const WaitableTimerAlarm&) = delete;

  void Set(Duration after) override {
    int64_t units = after.count() / 100;  // 100 ns; negative: relative to now
    if (units < 1) units = 1;
    LARGE_INTEGER due;
    due.QuadPart = -units;
    (void)SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE);
  }

  void Clear() override { (void)CancelWaitableTimer(timer_); }

  void Wait() override { (void)WaitForSingleObject(timer_, INFINITE); }

 private:
  HANDLE timer_;
};

}  // namespace

std::unique_ptr<Alarm> MakeAlarm() {
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);  // auto-reset: one wait per firing
  if (timer == nullptr) return nullptr;
  return std::make_unique<WaitableTimerAlarm>(timer);
}

}  // namespace pathgauge

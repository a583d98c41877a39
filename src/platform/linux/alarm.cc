// The alarm as a timer descriptor: the waiter sleeps in read(), and arming the timer does not
// wake it.
#include "platform/alarm.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/linux/unique_fd.h"

namespace pathgauge {
namespace {

class TimerFdAlarm final : public Alarm {
 public:
  explicit TimerFdAlarm(UniqueFd fd) : fd_(std::move(fd)) {}

  void Set(Duration after) override {
    int64_t ns = after.count();
    if (ns < 1) ns = 1;  // zero would disarm
    itimerspec due{};
    due.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    due.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    (void)timerfd_settime(fd_.get(), 0, &due, nullptr);
  }

  void Clear() override {
    const itimerspec none{};
    (void)timerfd_settime(fd_.get(), 0, &none, nullptr);
  }

  void Wait() override {
    uint64_t expirations = 0;
    while (read(fd_.get(), &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
  }

 private:
  UniqueFd fd_;
};

}  // namespace

std::unique_ptr<Alarm> MakeAlarm() {
  UniqueFd fd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
  if (!fd.valid()) return nullptr;
  return std::make_unique<TimerFdAlarm>(std::move(fd));
}

}  // namespace pathgauge

// A one-shot alarm that one thread waits for while others set and clear it. Setting or clearing
// never wakes the waiter: a stand-in that is rarely needed costs no wake-up while it is not.
#pragma once

#include <memory>

#include "util/clock.h"

namespace pathgauge {

class Alarm {
 public:
  virtual ~Alarm() = default;
  // Goes off once `after` has passed (at once for zero or less), replacing any earlier setting.
  virtual void Set(Duration after) = 0;
  // Does not go off until set again.
  virtual void Clear() = 0;
  // Waits until the alarm goes off. Only one thread waits.
  virtual void Wait() = 0;
};

// Null when the system gives no alarm.
std::unique_ptr<Alarm> MakeAlarm();

}  // namespace pathgauge

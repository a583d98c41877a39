// The alarm on a timer descriptor: it goes off when set, not when cleared, and setting or
// clearing it leaves the waiting thread asleep.
#include "platform/alarm.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include "testing/eventually.h"

namespace pathgauge {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The voluntary context switches of thread `tid` of this process so far: its wake-ups.
long WakeUps(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string key;
  long value = -1;
  while (status >> key) {
    if (key == "voluntary_ctxt_switches:") {
      status >> value;
      return value;
    }
  }
  return value;
}

TEST(Alarm, GoesOffWhenSetAndNotWhenCleared) {
  std::unique_ptr<Alarm> alarm = MakeAlarm();
  ASSERT_NE(alarm, nullptr);
  std::atomic<long> tid{0};
  std::atomic<int> wokenUp{0};
  std::future<void> waiter = std::async(std::launch::async, [&] {
    tid = static_cast<long>(syscall(SYS_gettid));
    alarm->Wait();
    ++wokenUp;
    alarm->Wait();
    ++wokenUp;
  });
  ASSERT_TRUE(Eventually([&] { return tid != 0; }));
  std::this_thread::sleep_for(milliseconds(50));  // asleep in its wait
  const long before = WakeUps(tid);
  for (int i = 0; i < 100; ++i) {
    alarm->Set(hours(1));
    alarm->Clear();
  }
  alarm->Set(milliseconds(1));
  alarm->Clear();  // before it went off
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(wokenUp, 0);
  EXPECT_EQ(WakeUps(tid), before) << "setting and clearing woke the waiter";

  alarm->Set(milliseconds(20));
  EXPECT_TRUE(Eventually([&] { return wokenUp == 1; }));
  alarm->Set(Duration::zero());  // at once
  EXPECT_EQ(waiter.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(wokenUp, 2);
}

}  // namespace
}  // namespace pathgauge

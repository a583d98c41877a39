#include "main/screen_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.h"

namespace pathgauge {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

SteadyTime In(Duration d) { return std::chrono::steady_clock::now() + d; }

// An output that takes nothing until it is opened, as a pipe whose reader stalls.
class GatedOutput {
 public:
  bool Write(std::string_view bytes) {
    std::unique_lock<std::mutex> lock(m_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    written_.emplace_back(bytes);
    return true;
  }
  void WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(m_);
    ASSERT_TRUE(cv_.wait_for(lock, seconds(10), [&] { return entered_ >= n; }));
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Written() {
    std::lock_guard<std::mutex> lock(m_);
    return written_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
  std::vector<std::string> written_;
};

// While the output is stalled, frames handed over replace each other: once it takes bytes again,
// the frame being written is finished and only the latest one follows.
TEST(ScreenWriter, LatestFrameWinsWhileTheOutputStalls) {
  GatedOutput out;
  ScreenWriter writer([&out](std::string_view b) { return out.Write(b); });
  writer.Show("frame 1");
  out.WaitEntered(1);
  writer.Show("frame 2");
  writer.Show("frame 3");
  writer.Show("stop line");
  // Stalled: the wait gives up at its deadline instead of hanging with the writer.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(writer.WaitWritten(In(milliseconds(100))));
  EXPECT_LT(std::chrono::steady_clock::now() - before, seconds(5));
  out.Open();
  EXPECT_TRUE(writer.WaitWritten(In(seconds(10))));
  EXPECT_EQ(out.Written(), (std::vector<std::string>{"frame 1", "stop line"}));
}

// A failed write is not retried, and counts as done.
TEST(ScreenWriter, FailedWriteIsDropped) {
  std::vector<std::string> tried;
  std::mutex m;
  ScreenWriter writer([&](std::string_view b) {
    std::lock_guard<std::mutex> lock(m);
    tried.emplace_back(b);
    return false;
  });
  writer.Show("a");
  ASSERT_TRUE(writer.WaitWritten(In(seconds(10))));
  writer.Show("b");
  ASSERT_TRUE(writer.WaitWritten(In(seconds(10))));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(tried, (std::vector<std::string>{"a", "b"}));
}

TEST(ScreenWriter, NothingHandedOverIsAllWritten) {
  ScreenWriter writer([](std::string_view) { return true; });
  EXPECT_TRUE(writer.WaitWritten(In(Duration(0))));
}

// On its timer the thread draws and writes frames. The bytes Show hands over are the last: no
// frame follows them.
TEST(ScreenWriter, DrawsItsOwnFramesUntilTheLastBytes) {
  std::mutex m;
  std::vector<std::string> events;  // in order: "draw", bytes
  const auto log = [&](std::string e) {
    std::lock_guard<std::mutex> lock(m);
    events.push_back(std::move(e));
  };
  int frames = 0;
  ScreenWriter writer(
      [&](std::string_view b) {
        log(std::string(b));
        return true;
      },
      ScreenTimer{.period = milliseconds(20), .draw = [&] {
                    log("draw");
                    return "frame " + std::to_string(++frames);
                  }});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(m);
    return std::count(events.begin(), events.end(), "draw") >= 3;
  }));
  writer.Show("stop line");
  ASSERT_TRUE(writer.WaitWritten(In(seconds(10))));
  std::this_thread::sleep_for(milliseconds(100));  // a timer still running would show

  std::lock_guard<std::mutex> lock(m);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "stop line");
  int drawn = 0;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    if (events[i] != "draw") continue;
    ++drawn;
    EXPECT_EQ(events[i + 1], "frame " + std::to_string(drawn)) << "at " << i;
  }
  EXPECT_GE(drawn, 3);
}

}  // namespace
}  // namespace pathgauge

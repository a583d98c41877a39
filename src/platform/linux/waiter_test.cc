// The waits of a socket's reader and sender, on pipes: no privileges needed.
#include "platform/linux/waiter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <future>
#include <thread>

#include "platform/linux/unique_fd.h"

namespace pathgauge {
namespace {

using std::chrono::milliseconds;

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    in = UniqueFd(fds[0]);
    out = UniqueFd(fds[1]);
  }
  void Fill() {
    char block[4096] = {};
    while (write(out.get(), block, sizeof block) > 0) {
    }
  }
  UniqueFd in, out;
};

TEST(WaitWritable, RoomAtOnce) {
  Result<Waiter> w = Waiter::Open();
  ASSERT_TRUE(w.ok());
  Pipe p;
  EXPECT_TRUE(w->WaitWritable(p.out.get(), [] { return false; }));
}

// A full pipe whose reader has gone reports POLLERR and never POLLOUT, as a socket with a full
// send buffer and a router error queued for the reader does: no room, and nothing the sender can
// clear. The wait must neither take the error for room nor spin on it, and Close still ends it.
TEST(WaitWritable, APendingErrorIsNoRoom) {
  Result<Waiter> opened = Waiter::Open();
  ASSERT_TRUE(opened.ok());
  Waiter& w = *opened;
  Pipe p;
  p.Fill();
  p.in = UniqueFd();
  std::promise<bool> done;
  std::future<bool> result = done.get_future();
  double cpuMs = 0;
  std::thread sender([&] {
    const double start = ThreadCpuMs();
    const bool room = w.WaitWritable(p.out.get(), [] { return false; });
    cpuMs = ThreadCpuMs() - start;
    done.set_value(room);
  });
  const bool returnedEarly = result.wait_for(milliseconds(300)) == std::future_status::ready;
  EXPECT_FALSE(returnedEarly) << "took a pending error for room";
  w.Close();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  sender.join();
  EXPECT_FALSE(result.get());
  // A millisecond's pause between looks costs microseconds; a spin would cost the whole wait.
  if (!returnedEarly) {
    EXPECT_LT(cpuMs, 100.0);
  }
}

}  // namespace
}  // namespace pathgauge

/*
 * Checks that a watcher takes stop signals, that its deadline is kept, and that signal masks are
 * inherited and restored. Tests that send a signal do so in a forked child and judge it by the
 * exit status.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace pathgauge {
namespace {

bool Blocked(int sig) {
  sigset_t cur;
  // With no new set given, this only reads the current mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &cur);
  return sigismember(&cur, sig) == 1;
}

// Runs `body` in a child process and returns its exit status, so a signal sent to the whole
// process cannot hit a thread of the test runner that does not block it.
template <typename F>
int InChild(F body) {
  pid_t pid = fork();
  // _exit ends the child without running the test runner's exit handlers or flushing its copied
  // output buffers.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by SIGTERM (15) gives 143, so it cannot pass for a body that returned 15.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SignalWatcher, TakesAProcessSignalInsteadOfDying) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    int got = InChild([sig] {
      SignalWatcher watcher;
      kill(getpid(), sig);
      return watcher.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    });
    EXPECT_EQ(got, sig);
  }
}

TEST(SignalWatcher, GivesZeroAtThePassedDeadline) {
  SignalWatcher watcher;
  EXPECT_EQ(watcher.WaitUntil(std::chrono::steady_clock::now() - std::chrono::seconds(1)), 0);
  EXPECT_EQ(watcher.WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)), 0);
}

TEST(SignalWatcher, SignalsTwiceBeforeAWaitCountOnce) {
  int got = InChild([] {
    SignalWatcher watcher;
    kill(getpid(), SIGTERM);
    // A standard signal already pending is not queued again, so the second one merges with the
    // first.
    kill(getpid(), SIGTERM);
    int first = watcher.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    // A deadline of now only looks for a pending signal and does not wait.
    int second = watcher.WaitUntil(std::chrono::steady_clock::now());
    return first == SIGTERM && second == 0 ? 0 : 1;
  });
  EXPECT_EQ(got, 0);
}

TEST(SignalMasks, BlockWhileAliveInheritedByThreadsThenRestored) {
  ASSERT_FALSE(Blocked(SIGINT));
  {
    SignalBlock block;
    EXPECT_TRUE(Blocked(SIGINT));
    EXPECT_TRUE(Blocked(SIGTERM));
    bool inThread = false;
    // A new thread starts with its creator's mask; the join makes `inThread` readable afterwards.
    std::thread([&] { inThread = Blocked(SIGINT) && Blocked(SIGTERM); }).join();
    EXPECT_TRUE(inThread);
  }
  EXPECT_FALSE(Blocked(SIGINT));
  EXPECT_FALSE(Blocked(SIGTERM));
  {
    SignalWatcher watcher;
    EXPECT_TRUE(Blocked(SIGTERM));
  }
  EXPECT_FALSE(Blocked(SIGTERM));
}

}  // namespace
}  // namespace pathgauge

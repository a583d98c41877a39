// Puts the screen on standard output from a thread of its own, so that a terminal or pipe that
// stops taking output stalls only that thread: the run loop keeps waiting for its signals. The
// thread draws its own frames on its own timer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "util/clock.h"
#include "util/thread_annotations.h"

namespace pathgauge {

// The frames the writer's thread draws on its timer, besides writing what Show hands over.
struct ScreenTimer {
  Duration period{0};  // between frames, the first one period after the thread starts; 0: none
  std::function<std::string()> draw;  // the next frame
};

class ScreenWriter {
 public:
  // `write` puts all of its bytes out or fails; it may block for as long as the output is full.
  // The thread starts here and inherits the caller's signal mask.
  explicit ScreenWriter(std::function<bool(std::string_view)> write, ScreenTimer timer = {});
  // Joins the thread, so it must not be stuck in `write`: the run loop never destroys its writer
  // and ends the process instead.
  ~ScreenWriter();
  ScreenWriter(const ScreenWriter&) = delete;
  ScreenWriter& operator=(const ScreenWriter&) = delete;

  // Hands over the next bytes to write. They replace any handed over earlier and not yet begun:
  // only the latest is worth drawing, and a stalled output never builds a backlog. Bytes whose
  // write has begun are finished first, so no frame is cut in the middle of a sequence. Ends the
  // timer: these are the last bytes after any frame (the stop line).
  void Show(std::string bytes) PG_EXCLUDES(mu_);

  // Waits until everything handed over has been written (or its write failed), or until
  // `deadline` on the steady clock. Returns true in the first case.
  bool WaitWritten(SteadyTime deadline) PG_EXCLUDES(mu_);

 private:
  void run() PG_EXCLUDES(mu_);

  const std::function<bool(std::string_view)> write_;
  const ScreenTimer timer_;
  Mutex mu_;
  std::condition_variable_any cv_;  // Show and the destructor wake the thread; a write, waiters
  std::string next_ PG_GUARDED_BY(mu_);
  uint64_t handed_ PG_GUARDED_BY(mu_) = 0;   // Show calls so far
  uint64_t written_ PG_GUARDED_BY(mu_) = 0;  // the Show call whose bytes were written last
  bool quit_ PG_GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: starts once everything it uses exists
};

}  // namespace pathgauge

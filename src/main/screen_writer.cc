#include "main/screen_writer.h"

#include <algorithm>
#include <utility>

#include "platform/process.h"
#include "util/ticker.h"

namespace pathgauge {

ScreenWriter::ScreenWriter(std::function<bool(std::string_view)> write, ScreenTimer timer)
    : write_(std::move(write)), timer_(std::move(timer)), thread_([this] {
        NameThisThread("pg-screen");
        run();
      }) {}

ScreenWriter::~ScreenWriter() {
  {
    MutexLock lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void ScreenWriter::Show(std::string bytes) {
  {
    MutexLock lock(mu_);
    next_ = std::move(bytes);
    ++handed_;
  }
  cv_.notify_all();
}

bool ScreenWriter::WaitWritten(SteadyTime deadline) {
  MutexLock lock(mu_);
  while (written_ != handed_) {
    if (cv_.wait_until(mu_, deadline) == std::cv_status::timeout) return written_ == handed_;
  }
  return true;
}

void ScreenWriter::writeFrame(const std::string& bytes) {
  if (timer_.writing) timer_.writing(true);
  write_(bytes);  // a failed write is not retried: the next frame writes everything again
  if (timer_.writing) timer_.writing(false);
}

// Only calls that a strict system-call filter allows: futex for the lock and the wait, write,
// and what the timer's work makes.
void ScreenWriter::run() {
  // Every wake-up has work: a frame, what shares the timer, or bytes handed over.
  const bool frames = timer_.period > Duration::zero() && timer_.draw;
  SteadyTime now = std::chrono::steady_clock::now();
  Ticker frameTicks(now, frames ? timer_.period : Duration(1));
  SteadyTime frameDue = frames ? frameTicks.Next(now) : SteadyTime::max();
  SteadyTime alongsideDue = timer_.alongside ? timer_.alongside(now) : SteadyTime::max();
  bool timed = frames || timer_.alongside;
  std::string bytes;
  for (;;) {
    uint64_t taken = 0;
    {
      MutexLock lock(mu_);
      for (;;) {
        if (quit_) return;
        if (written_ != handed_) break;
        if (!timed) {
          cv_.wait(mu_);
          continue;
        }
        const SteadyTime due = std::min(frameDue, alongsideDue);
        if (std::chrono::steady_clock::now() >= due) break;
        cv_.wait_until(mu_, due);
      }
      if (written_ != handed_) {
        bytes.swap(next_);
        next_.clear();
        taken = handed_;
        timed = false;  // the last bytes: no frame and nothing else after them
      }
    }
    if (taken != 0) {
      write_(bytes);
      {
        MutexLock lock(mu_);
        written_ = taken;
      }
      cv_.notify_all();
      continue;
    }
    now = std::chrono::steady_clock::now();
    // What shares the timer goes before a frame due at the same instant, which then shows it.
    if (alongsideDue <= now) alongsideDue = timer_.alongside(now);
    if (frameDue <= now) {
      writeFrame(timer_.draw());
      frameDue = frameTicks.Next(std::chrono::steady_clock::now());
    }
  }
}

}  // namespace pathgauge

#include "main/screen_writer.h"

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

// Only calls that a strict system-call filter allows: futex for the lock and the wait, write,
// and what drawing a frame makes.
void ScreenWriter::run() {
  // Every wake-up has work: a frame, or bytes handed over.
  bool frames = timer_.period > Duration::zero() && timer_.draw;
  const SteadyTime start = std::chrono::steady_clock::now();
  Ticker frameTicks(start, frames ? timer_.period : Duration(1));
  SteadyTime frameDue = frames ? frameTicks.Next(start) : SteadyTime::max();
  std::string bytes;
  for (;;) {
    uint64_t taken = 0;
    {
      MutexLock lock(mu_);
      for (;;) {
        if (quit_) return;
        if (written_ != handed_) break;
        if (!frames) {
          cv_.wait(mu_);
          continue;
        }
        if (std::chrono::steady_clock::now() >= frameDue) break;
        cv_.wait_until(mu_, frameDue);
      }
      if (written_ != handed_) {
        bytes.swap(next_);
        next_.clear();
        taken = handed_;
        frames = false;  // the last bytes: no frame after them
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
    write_(timer_.draw());  // a failed write is not retried: the next frame writes it all again
    frameDue = frameTicks.Next(std::chrono::steady_clock::now());
  }
}

}  // namespace pathgauge

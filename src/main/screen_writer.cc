#include "main/screen_writer.h"

#include <utility>

#include "platform/process.h"

namespace pathgauge {

ScreenWriter::ScreenWriter(std::function<bool(std::string_view)> write)
    : write_(std::move(write)), thread_([this] {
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

// Only calls that a strict system-call filter allows: futex for the lock and the wait, write.
void ScreenWriter::run() {
  std::string bytes;
  for (;;) {
    uint64_t taken;
    {
      MutexLock lock(mu_);
      while (!quit_ && written_ == handed_) cv_.wait(mu_);
      if (quit_) return;
      bytes.swap(next_);
      next_.clear();
      taken = handed_;
    }
    write_(bytes);  // a failed write is not retried: the next frame writes everything again
    {
      MutexLock lock(mu_);
      written_ = taken;
    }
    cv_.notify_all();
  }
}

}  // namespace pathgauge

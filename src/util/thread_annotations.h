// Clang's thread-safety analysis (-Wthread-safety). libstdc++'s std::mutex carries no
// annotations, so guarded members name a Mutex from here instead.
#pragma once

#include <mutex>

#if defined(__clang__)
#define PG_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PG_THREAD_ANNOTATION(x)
#endif

#define PG_CAPABILITY(x) PG_THREAD_ANNOTATION(capability(x))
#define PG_SCOPED_CAPABILITY PG_THREAD_ANNOTATION(scoped_lockable)
#define PG_GUARDED_BY(x) PG_THREAD_ANNOTATION(guarded_by(x))
#define PG_REQUIRES(...) PG_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define PG_EXCLUDES(...) PG_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define PG_ACQUIRE(...) PG_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PG_RELEASE(...) PG_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace pathgauge {

class PG_CAPABILITY("mutex") Mutex {
 public:
  void lock() PG_ACQUIRE() { m_.lock(); }
  void unlock() PG_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// Holds a Mutex for one scope, so every way out releases it.
class PG_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) PG_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() PG_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace pathgauge

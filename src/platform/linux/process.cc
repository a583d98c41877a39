#include "platform/process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "platform/linux/thread_names.h"

namespace pathgauge {
namespace {

std::atomic<void (*)()> sealAfterNaming{nullptr};

}  // namespace

int64_t ProcessId() { return static_cast<int64_t>(getpid()); }

void NameThisThread(const char* name) {
  (void)pthread_setname_np(pthread_self(), name);
  if (void (*seal)() = sealAfterNaming.load(std::memory_order_acquire)) seal();
}

void SealEachThreadOnceNamed(void (*seal)()) {
  sealAfterNaming.store(seal, std::memory_order_release);
}

[[noreturn]] void EndProcess(int status) { std::_Exit(status); }

}  // namespace pathgauge

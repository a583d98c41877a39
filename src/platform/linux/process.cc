#include "platform/process.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

namespace pathgauge {

int64_t ProcessId() { return static_cast<int64_t>(getpid()); }

void NameThisThread(const char* name) { (void)pthread_setname_np(pthread_self(), name); }

[[noreturn]] void EndProcess(int status) { std::_Exit(status); }

}  // namespace pathgauge

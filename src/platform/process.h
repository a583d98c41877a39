#pragma once

#include <cstdint>

namespace pathgauge {

// The process number.
int64_t ProcessId();

// Names the calling thread as the system's thread listings show it (top -H, /proc/PID/task/*/comm,
// a debugger). Linux keeps at most 15 bytes of it. A name the system refuses is left unset. In
// Linux's confined tracer process a thread's name is its last: naming it also closes prctl for
// it and for the threads it starts later, which keep its name.
void NameThisThread(const char* name);

}  // namespace pathgauge

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pathgauge {

// The process number.
int64_t ProcessId();

// Names the calling thread as the system's thread listings show it (top -H, /proc/PID/task/*/comm,
// a debugger). Linux keeps at most 15 bytes of it. A name the system refuses is left unset. In
// Linux's confined tracer process a thread's name is its last: naming it also closes prctl for
// it and for the threads it starts later, which keep its name.
void NameThisThread(const char* name);

// Ends the process with `status` at once: no destructor runs, no stdio buffer is flushed and no
// thread is waited for, whatever they are doing. On Linux _Exit; on Windows the process is
// terminated, so that no DLL's detach routine runs either (see process.cc).
[[noreturn]] void EndProcess(int status);

#ifdef _WIN32
// Windows alone, for wmain(): its UTF-16 arguments (the program's name first) as UTF-8. An
// argument that holds an unpaired surrogate becomes empty.
std::vector<std::string> Utf8Arguments(int argc, wchar_t** argv);
#endif

}  // namespace pathgauge

// The system-call filter every thread of the process runs under once the rights are given up.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <span>
#include <vector>

#include "util/result.h"

namespace pathgauge {

// True in builds whose sanitizer runtime must still be able to start its symbolizer or stop the
// world for a leak check: there the calls that otherwise end the process fail with EPERM.
bool SeccompSanitizerBuild();

// The filter as a classic BPF program for a process whose id is `self` (kill, tgkill and
// prlimit64 may only aim at it) and that holds the raw ICMP sockets `rawSockets`. An allowlist:
// calls the program and the C library's resolver make pass, with their dangerous arguments checked;
// calls it never makes and that only an intruder would (execve, ptrace, fork, opening for writing,
// new raw, packet or netlink sockets) end the process; every other call fails, with ENOSYS when it
// is not known at all, so that a C library trying a newer call falls back to an older one.
std::vector<sock_filter> SeccompProgram(pid_t self, std::span<const int> rawSockets);

// Installs SeccompProgram(getpid(), rawSockets) on the calling thread; threads started later
// inherit it. Needs no_new_privs.
Result<void> InstallSeccompFilter(std::span<const int> rawSockets);

}  // namespace pathgauge

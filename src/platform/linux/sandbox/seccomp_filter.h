// The system-call filters of the tracer process and of its lookup helper, which every thread of
// each runs under once the rights are given up.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <vector>

#include "util/result.h"

namespace pathgauge {

// True in builds whose sanitizer runtime must still be able to start its symbolizer or stop the
// world for a leak check: there the calls that otherwise end the process fail with EPERM.
bool SeccompSanitizerBuild();

enum class FilterRole {
  kTracer,  // holds the ICMP socket, the terminal and the channel; opens nothing, asks nothing
  kHelper,  // the lookup helper: the C library's resolver, and no ICMP socket or terminal
};

// What a filter is made for: the process whose id is `self` (kill, tgkill and prlimit64 may only
// aim at it), and the descriptors it holds when the filter is installed, by number.
struct FilterScope {
  FilterRole role = FilterRole::kHelper;
  pid_t self = 0;
  std::vector<int> raw;       // raw ICMP sockets: never IP_RECVERR
  std::vector<int> datagram;  // ICMP datagram sockets
  std::vector<int> wakeups;   // the sockets' eventfds, which the tracer writes to wake a wait
  int channel = -1;           // the tracer's end of the channel to its helper; -1: none
};

// The filter as a classic BPF program. An allowlist: calls the process makes pass, with their
// dangerous arguments checked; calls it never makes and that only an intruder would (execve,
// ptrace, fork, opening for writing, new raw, packet or netlink sockets) end the process; every
// other call fails, with ENOSYS when it is not known at all, so that a C library trying a newer
// call falls back to an older one.
//  - The tracer's: no open, no socket, no connect; sending, receiving and socket options only on
//    its ICMP sockets and the channel (of options, only the time-to-live, and IP_RECVERR on a
//    datagram socket); no read, readv, pread or recvfrom on 0 to 2; write and writev only to 1,
//    2, the channel and the wake-ups; no pwrite; prctl only to name a thread, until
//    SealThreadNames.
//  - The helper's: read-only opens, UDP and TCP sockets, no read, send or receive on 0 to 2, no
//    pwrite there, no IP_RECVERR on a raw socket it holds, no prctl that sets anything.
std::vector<sock_filter> SeccompProgram(const FilterScope& scope);

// Installs SeccompProgram(scope) on the calling thread; threads started later inherit it. Needs
// no_new_privs.
Result<void> InstallSeccompFilter(const FilterScope& scope);

// Adds to the calling thread's filter (and so to the threads it starts later) one that refuses
// every prctl that sets anything, PR_SET_NAME included, and any further filter.
Result<void> SealThreadNames();

}  // namespace pathgauge

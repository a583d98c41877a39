// The kernel filter that sheds, on a raw ICMP socket, every message that cannot answer a probe
// of ours.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <vector>

#include "util/result.h"

namespace pathgauge {

// A classic BPF program for a raw ICMP socket, which sees each datagram from its IPv4 header on:
// it keeps Echo Replies whose identifier is `id`, and Time Exceeded and Destination Unreachable
// messages whose quoted Echo header carries `id`; it drops everything else in the kernel, before
// it takes room in the receive buffer. A load past the end of the packet drops it too. It keeps
// every message the tracer would accept (those need at least the bytes it reads), so it changes
// what is dropped where, never what is counted.
std::vector<sock_filter> IdentifierFilter(uint16_t id);

// Attaches `program` to the socket `fd` and locks it there, so that it cannot be detached or
// replaced, not even by a process that later gets hold of the socket.
Result<void> AttachFilter(int fd, const std::vector<sock_filter>& program);

}  // namespace pathgauge

// The descriptors the process holds at the drop, which the filters name by number.
#pragma once

#include <vector>

namespace pathgauge {

struct HeldDescriptors {
  std::vector<int> raw;       // raw ICMP sockets
  std::vector<int> datagram;  // ICMP datagram sockets
  std::vector<int> others;    // anything else from 3 up: the sockets' wake-up eventfds
};

// What is open from descriptor 3 up, ascending, from /proc/self/fd; empty where /proc cannot say.
HeldDescriptors HeldNow();

}  // namespace pathgauge

// The header of one recvmsg into one buffer.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <span>

namespace pathgauge {

// A header for one read into `iov`, with room for control data and, where given, the sender.
inline msghdr ReadHeader(iovec& iov, std::span<uint8_t> control, void* name = nullptr,
                         socklen_t nameLen = 0) {
  msghdr mh{};
  mh.msg_name = name;
  mh.msg_namelen = nameLen;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control.data();
  mh.msg_controllen = control.size();
  return mh;
}

}  // namespace pathgauge

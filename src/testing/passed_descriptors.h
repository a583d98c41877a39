// Counting the descriptors that came over an AF_UNIX socket: the sign that one was handed out.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>

namespace pathgauge {

// Reads `fd` until it has nothing more (with MSG_DONTWAIT in `flags`) or reaches its end, closes
// every descriptor that came with the data, and returns their number; a cut-off control message
// counts as one more. `onData` gets the bytes read.
inline int ReceivedDescriptors(int fd, int flags,
                               const std::function<void(const char*, size_t)>& onData = {}) {
  int count = 0;
  for (;;) {
    char data[4096];
    iovec iov{data, sizeof data};
    alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &mh, flags | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return count;
    if (onData) onData(data, static_cast<size_t>(n));
    for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm != nullptr; cm = CMSG_NXTHDR(&mh, cm)) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
      const size_t fds = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < fds; ++i) {
        int got;
        std::memcpy(&got, CMSG_DATA(cm) + i * sizeof(int), sizeof got);
        close(got);
      }
      count += static_cast<int>(fds);
    }
    if (mh.msg_flags & MSG_CTRUNC) ++count;
  }
}

}  // namespace pathgauge

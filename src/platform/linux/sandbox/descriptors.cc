// The descriptors a process starts with.
#include "platform/linux/sandbox/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/errno_error.h"
#include "platform/privileges.h"

namespace pathgauge {
namespace {

constexpr int kFirstOther = 3;

// The numbers /proc lists from kFirstOther up, ascending; false where it cannot be read.
bool listOpen(std::vector<int>& open) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd >= kFirstOther && fd != dirfd(dir)) open.push_back(fd);
  }
  closedir(dir);
  std::sort(open.begin(), open.end());
  return true;
}

// For kernels before 5.9, which lack close_range.
Result<void> closeListed() {
  std::vector<int> open;
  if (!listOpen(open)) return ErrnoError("close inherited descriptors: /proc/self/fd", errno);
  for (int fd : open) close(fd);
  return Ok();
}

int socketOption(int fd, int option) {
  int value = -1;
  socklen_t len = sizeof value;
  return getsockopt(fd, SOL_SOCKET, option, &value, &len) == 0 ? value : -1;
}

}  // namespace

HeldDescriptors HeldNow() {
  std::vector<int> open;
  HeldDescriptors held;
  if (!listOpen(open)) return held;
  for (int fd : open) {
    const bool icmp =
        socketOption(fd, SO_DOMAIN) == AF_INET && socketOption(fd, SO_PROTOCOL) == IPPROTO_ICMP;
    const int type = icmp ? socketOption(fd, SO_TYPE) : -1;
    if (type == SOCK_RAW) {
      held.raw.push_back(fd);
    } else if (type == SOCK_DGRAM) {
      held.datagram.push_back(fd);
    } else {
      held.others.push_back(fd);
    }
  }
  return held;
}

Result<void> CloseInheritedDescriptors() {
  for (int fd = 0; fd < kFirstOther; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, which is this one: those below it are open by now.
    const int null = open("/dev/null", O_RDWR);
    if (null < 0)
      return ErrnoError("open /dev/null onto closed descriptor " + std::to_string(fd), errno);
    if (null != fd) {
      close(null);
      return MakeError("/dev/null took descriptor " + std::to_string(null) + ", not " +
                       std::to_string(fd));
    }
  }
  if (syscall(SYS_close_range, kFirstOther, ~0u, 0) == 0) return Ok();
  if (errno != ENOSYS) return ErrnoError("close_range", errno);
  return closeListed();
}

}  // namespace pathgauge

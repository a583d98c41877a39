// The descriptors a process starts with.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/errno_error.h"
#include "platform/privileges.h"

namespace pathgauge {
namespace {

constexpr int kFirstOther = 3;

// For kernels before 5.9, which lack close_range: the numbers /proc lists.
Result<void> closeListed() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return ErrnoError("close inherited descriptors: /proc/self/fd", errno);
  std::vector<int> open;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd >= kFirstOther && fd != dirfd(dir)) open.push_back(fd);
  }
  closedir(dir);
  for (int fd : open) close(fd);
  return Ok();
}

}  // namespace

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

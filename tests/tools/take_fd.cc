// Tries to take a descriptor from a running process, as a user who attaches to it would:
//   pg_take_fd PID FD
// Exit 0 when the descriptor was taken, 1 (and why on standard error) when it was not.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pg_take_fd PID FD\n");
    return 2;
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, std::atoi(argv[1]), 0));
  if (pidfd < 0) {
    std::fprintf(stderr, "pidfd_open: %s\n", std::strerror(errno));
    return 1;
  }
  const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, std::atoi(argv[2]), 0));
  if (fd < 0) {
    std::fprintf(stderr, "pidfd_getfd: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

// Runs a command with one end of an AF_UNIX socket pair as its descriptor FD, as a careless caller
// would leave it, and watches the other end:
//   pg_hold_socket FD REPORT COMMAND [ARG...]
// REPORT first gets the command's end's inode ("inode N"); a watcher process holds the other end
// and, once every holder of the command's end has closed it, adds how many descriptors came in
// ("received N"). The command runs in this process's place, so its pid is this one's.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testing/passed_descriptors.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: pg_hold_socket FD REPORT COMMAND [ARG...]\n");
    return 2;
  }
  const int target = std::atoi(argv[1]);
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    std::perror("socketpair");
    return 1;
  }
  struct stat st {};
  fstat(ends[1], &st);
  std::FILE* report = std::fopen(argv[2], "w");
  if (report == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  std::fprintf(report, "inode %lu\n", static_cast<unsigned long>(st.st_ino));
  std::fclose(report);
  const pid_t watcher = fork();
  if (watcher < 0) {
    std::perror("fork");
    return 1;
  }
  if (watcher == 0) {
    close(ends[1]);
    const int received = pathgauge::ReceivedDescriptors(ends[0], 0);
    report = std::fopen(argv[2], "a");
    if (report == nullptr) _exit(1);
    std::fprintf(report, "received %d\n", received);
    std::fclose(report);
    _exit(0);
  }
  close(ends[0]);
  if (dup2(ends[1], target) != target) {  // dup2 leaves close-on-exec off
    std::perror("dup2");
    return 1;
  }
  execvp(argv[3], argv + 3);
  std::fprintf(stderr, "exec %s: %s\n", argv[3], std::strerror(errno));
  return 127;
}

#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

namespace pathgauge {

namespace {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;  // no progress and no error: give up rather than spin
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool WriteStdout(std::string_view bytes) { return writeAll(STDOUT_FILENO, bytes); }

void WriteStderr(std::string_view text) { (void)writeAll(STDERR_FILENO, text); }

}  // namespace pathgauge

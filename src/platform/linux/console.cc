#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

namespace pathgauge {

bool WriteStdout(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;  // no progress and no error: give up rather than spin
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace pathgauge

#include "platform/process.h"

#include <unistd.h>

namespace pathgauge {

int64_t ProcessId() { return static_cast<int64_t>(getpid()); }

}  // namespace pathgauge

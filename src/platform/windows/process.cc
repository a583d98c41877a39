/*
 * Widens the unsigned 32-bit process identifier to 64 bits, never negative.
 */
#include "platform/process.h"

#include <windows.h>

namespace pathgauge {

int64_t ProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

}  // namespace pathgauge

#pragma once

#include <cstdint>

namespace pathgauge {

// The process number.
int64_t ProcessId();

}  // namespace pathgauge

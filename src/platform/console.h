// The screen's way out: standard output, written as raw bytes without the C library's buffering,
// so that a frame leaves in one write and nothing is left in a buffer that an exit would flush.
#pragma once

#include <string_view>

namespace pathgauge {

// Writes all of `bytes` to standard output, in one call when the output takes it so; a partial
// write or an interrupted call continues with the rest. Blocks while the output has no room.
// Returns false on an error (a closed pipe, say), and the rest is dropped.
bool WriteStdout(std::string_view bytes);

}  // namespace pathgauge

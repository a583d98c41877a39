// The live frame of a running tracer, built in memory.
#pragma once

#include <string>

#include "tracer/tracer.h"

namespace pathgauge {

// The live frame, which the run loop hands to its screen writer: the tracer's lock is held only
// to read how many hops are in use, and each hop's snapshot is taken (under its own lock) when
// its row is due.
std::string RenderFrame(const Tracer& tracer);

}  // namespace pathgauge

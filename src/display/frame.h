// The live screen: one whole frame of it, drawn from a running tracer.
#pragma once

#include <string>

#include "tracer/tracer.h"

namespace pathgauge {

// The frame the run loop hands to its screen writer: the title line (target, time since the
// tracer was built, key hint), an empty line, the column headings, a rule, one row per hop in
// use and a closing newline, written over the previous frame from the top-left corner. It is
// built in memory so that it leaves in one write: a terminal never shows half of it. The
// tracer's lock is held only to read how many hops are in use, and each hop's snapshot is taken
// (under its own lock) when its row is due.
std::string RenderFrame(const Tracer& tracer);

}  // namespace pathgauge

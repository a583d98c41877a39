// The short pause between probes, as near its span as the system's timers allow.
#pragma once

#include <thread>

#include "util/clock.h"

namespace pathgauge {

#ifdef _WIN32
// A high-resolution waitable timer where the system has one; elsewhere a plain one, with the
// system's timer period at 1 ms instead of its default 15.6 ms. Never shorter than `d`.
void Pause(Duration d);
#else
inline void Pause(Duration d) { std::this_thread::sleep_for(d); }
#endif

}  // namespace pathgauge

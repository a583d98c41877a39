// Thread names in the confined tracer process, where each name is a thread's last.
#pragma once

namespace pathgauge {

// From now on NameThisThread runs `seal` on the calling thread right after naming it, and on a
// thread whose seal is already in force (one started by a sealed thread) naming fails quietly.
// Called once, by the drop, before any thread starts.
void SealEachThreadOnceNamed(void (*seal)());

}  // namespace pathgauge

// Giving up the rights that opening the ICMP socket needed, once it is open.
#pragma once

#include "util/result.h"

namespace pathgauge {

// Gives up for good every right the process holds and confines what is left, before anything is
// read from outside (the target's lookup, the first reply):
//  - a root start becomes nobody, with no supplementary group; any other start returns to its
//    caller's real ids; every capability set but the bounding set is emptied (harmless under
//    no_new_privs, which is set so that no later exec can bring a right back);
//  - the process is not dumpable: no one, its own user included, may attach to it or take its
//    descriptors;
//  - where the system offers it, the process is limited to reading the resolver's files and
//    talking to name servers, and a system-call filter ends it at calls only an intruder makes.
// Then checks that this is so, and fails on any mismatch. A system without the means to confine
// may implement only what it has.
//
// Rights and filters belong to each thread, and threads inherit them when they start, so this
// must run while the process has one thread; it fails when it finds more, or cannot tell.
Result<void> DropPrivileges();

}  // namespace pathgauge

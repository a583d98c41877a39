// Giving up the rights that opening the ICMP socket needed, once it is open.
#pragma once

#include "util/clock.h"
#include "util/result.h"

namespace pathgauge {

// First thing in the process, before any descriptor is opened: closes every descriptor from 3 up
// that it inherited (a socket among them could carry what it opens out to another process), and
// opens /dev/null onto each standard descriptor that is closed, so that nothing the process opens
// takes the place of one of them.
Result<void> CloseInheritedDescriptors();

// Gives up for good every right the process holds and confines what is left, before anything is
// read from outside (the target's lookup, the first reply). On Linux it first forks the lookup
// helper, which holds neither the ICMP socket nor the terminal and makes every lookup from then
// on (SystemResolver asks it); the process that returns, the tracer's, may then open no file and
// make no socket. Should the helper fail to start or die, every lookup fails. Both processes:
//  - a root start becomes the system user _pathgauge (nobody where there is none), with no
//    supplementary group; any other start returns to its
//    caller's real ids; every capability set but the bounding set is emptied (harmless under
//    no_new_privs, which is set so that no later exec can bring a right back);
//  - the process is not dumpable: no one, its own user included, may attach to it or take its
//    descriptors;
//  - where the system offers it, the helper is limited to reading the resolver's files and
//    talking to name servers, the tracer to nothing of either; each has a system-call filter
//    that ends it at calls only an intruder makes.
// Then checks that this is so, and fails on any mismatch. A system without the means to confine
// may implement only what it has.
//
// Rights and filters belong to each thread, and threads inherit them when they start, so this
// must run while the process has one thread; it fails when it finds more, or cannot tell.
Result<void> DropPrivileges();

// At the end of a run: tells the lookup helper to end (Linux) and waits at most `wait` for it to
// be gone, so that no process of the run's user outlives the run. Does nothing where no helper
// runs.
void EndLookupHelper(Duration wait);

// False when resolv.conf exists but cannot be read: under the confinement, once it has been
// replaced by rename or its link points elsewhere. The C library would then quietly ask a name
// server on 127.0.0.1; the resolver fails the lookup instead.
bool ResolverConfigReadable();

}  // namespace pathgauge

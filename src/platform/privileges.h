// Giving up the rights that opening the ICMP socket needed, once it is open.
#pragma once

#include "util/result.h"

namespace pathgauge {

// Gives up for good every right the process holds: real, effective and saved user and group ids
// all become the real ones (a set-user-ID binary returns to its caller; root stays root), every
// capability set is emptied and no_new_privs is set, so no later exec can bring a right back.
// Then checks that this is so, and fails on any mismatch.
//
// Capabilities and no_new_privs belong to each thread, and threads inherit them when they start,
// so this must run while the process has one thread; it fails when it finds more.
Result<void> DropPrivileges();

}  // namespace pathgauge

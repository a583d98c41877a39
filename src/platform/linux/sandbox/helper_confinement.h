// The lookup helper's confinement, which the drop applies in the helper it forks.
#pragma once

#include <sys/types.h>

#include "util/result.h"

namespace pathgauge {

// Gives up every right of the calling process as DropPrivileges does, and confines it to what the
// C library's resolver needs: reading the resolver's files, UDP and TCP to port 53 where Landlock
// can say so, and the helper's system-call filter. Ends with the process `tracer`, which must be
// its parent (the process ends at once if it is not). Needs one thread.
Result<void> ConfineLookupHelper(pid_t tracer);

}  // namespace pathgauge

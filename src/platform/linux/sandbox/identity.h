// The user and group the process runs as once its rights are given up.
#pragma once

#include <sys/types.h>

#include "util/result.h"

namespace pathgauge {

// Who a root start becomes: nobody and nogroup.
inline constexpr uid_t kUnprivilegedUid = 65534;
inline constexpr gid_t kUnprivilegedGid = 65534;

// Sets every user and group id (real, effective, saved, filesystem) for good. A start whose real
// uid is 0 becomes nobody and nogroup with no supplementary group; a user namespace that maps
// neither keeps the namespace's uid 0 (its capabilities go with the rest). Any other start
// (set-user-ID, set-group-ID, file capability) returns to its caller's real ids and groups.
// Checks the result and fails on any mismatch.
Result<void> GiveUpIdentity();

}  // namespace pathgauge

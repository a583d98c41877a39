// The user and group the process runs as once its rights are given up.
#pragma once

#include <sys/types.h>

#include "util/result.h"

namespace pathgauge {

// The system user and group the Debian package makes for the program; a root start becomes them.
inline constexpr char kOwnUser[] = "_pathgauge";
// Where there is no such user: nobody and nogroup.
inline constexpr uid_t kUnprivilegedUid = 65534;
inline constexpr gid_t kUnprivilegedGid = 65534;

struct Account {
  uid_t uid;
  gid_t gid;
};

// Debian's range for system users and groups that packages make (Debian Policy 9.2.2); the
// package's postinst holds _pathgauge to the same range.
inline constexpr unsigned kFirstSystemId = 100;
inline constexpr unsigned kLastSystemId = 999;

// Who a root start becomes: kOwnUser with its primary group, as the first entry of that name in
// `passwdFile` lists it, where both its uid and its group lie in the system range; otherwise
// (no such entry, a file that cannot be read, an id outside the range) nobody and nogroup.
Account RootStartAccount(const char* passwdFile);

// Sets every user and group id (real, effective, saved, filesystem) for good. A start whose real
// uid is 0 becomes RootStartAccount("/etc/passwd") with no supplementary group; a user namespace
// that maps neither id keeps the namespace's uid 0 (its capabilities go with the rest). Any other
// start (set-user-ID, set-group-ID, file capability) returns to its caller's real ids and groups.
// Checks the result and fails on any mismatch.
Result<void> GiveUpIdentity();

}  // namespace pathgauge

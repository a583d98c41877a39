#include "platform/linux/sandbox/identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/linux/errno_error.h"

namespace pathgauge {
namespace {

Error setIdError(const char* call, const char* kind, unsigned id, int err) {
  if (err == EINVAL) {
    return MakeError(std::string(call) + ": " + kind + " id " + std::to_string(id) +
                     " has no mapping in this user namespace");
  }
  return ErrnoError(call, err);
}

}  // namespace

Account RootStartAccount(const char* passwdFile) {
  // Read as a file, not through the name service: no module of nsswitch.conf (a directory
  // client, say) runs before the confinement, and a system user lives in the file.
  std::FILE* f = std::fopen(passwdFile, "re");
  if (f == nullptr) return {kUnprivilegedUid, kUnprivilegedGid};
  Account found{kUnprivilegedUid, kUnprivilegedGid};
  const auto isSystemId = [](unsigned id) { return id >= kFirstSystemId && id <= kLastSystemId; };
  while (const passwd* pw = fgetpwent(f)) {
    // The first entry of the name is the one the system knows it by; a later one never counts.
    if (std::strcmp(pw->pw_name, kOwnUser) != 0) continue;
    // A person's account of that name (a uid or group of 1000 up) would hand every root start to
    // that person: only a system account, which adduser --system makes, is taken.
    if (isSystemId(pw->pw_uid) && isSystemId(pw->pw_gid)) found = {pw->pw_uid, pw->pw_gid};
    break;
  }
  std::fclose(f);
  return found;
}

Result<void> GiveUpIdentity() {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) != 0) return ErrnoError("getresuid", errno);
  if (getresgid(&rgid, &egid, &sgid) != 0) return ErrnoError("getresgid", errno);
  uid_t user = ruid;
  gid_t group = rgid;
  bool clearGroups = false;

  if (ruid == 0) {
    // Root keeps owning most of the system even without capabilities: files, /proc/sys, other
    // root processes. EINVAL: the id has no mapping in this user namespace.
    const Account to = RootStartAccount("/etc/passwd");
    const int groupsErr = setgroups(0, nullptr) == 0 ? 0 : errno;
    if (setresgid(to.gid, to.gid, to.gid) == 0) {
      group = to.gid;
      if (setresuid(to.uid, to.uid, to.uid) == 0) {
        user = to.uid;
      } else if (errno != EINVAL) {
        return ErrnoError("setresuid", errno);
      }
    } else if (errno != EINVAL) {
      return ErrnoError("setresgid", errno);
    }
    // A namespace that maps only root may forbid setgroups; there the groups are its own.
    if (groupsErr != 0 && user != 0) return ErrnoError("setgroups", groupsErr);
    clearGroups = groupsErr == 0;
  }
  // Group first: once the user id is not root, the group cannot be changed. Setting
  // every id to the real one needs no right. Supplementary groups of an ordinary user stay: a
  // set-user-ID binary already runs with its caller's own. Ids that are all the real ones already
  // are left as they are: in a user namespace without an id map the process runs as the overflow
  // ids, which hold nothing, and the kernel refuses to set an unmapped id.
  if (rgid != group || egid != group || sgid != group) {
    if (setresgid(group, group, group) != 0) return setIdError("setresgid", "group", group, errno);
  }
  if (ruid != user || euid != user || suid != user) {
    if (setresuid(user, user, user) != 0) return setIdError("setresuid", "user", user, errno);
  }

  // Trust nothing above: read back what the kernel now holds. setfsuid(-1) changes nothing and
  // returns the current filesystem id.
  if (getresuid(&ruid, &euid, &suid) != 0) return ErrnoError("getresuid", errno);
  if (getresgid(&rgid, &egid, &sgid) != 0) return ErrnoError("getresgid", errno);
  if (ruid != user || euid != user || suid != user ||
      static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != user) {
    return MakeError("user ids still differ after setresuid");
  }
  if (rgid != group || egid != group || sgid != group ||
      static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != group) {
    return MakeError("group ids still differ after setresgid");
  }
  if (clearGroups && getgroups(0, nullptr) != 0) return MakeError("supplementary groups remain");
  return Ok();
}

}  // namespace pathgauge

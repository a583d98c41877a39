// Raw syscalls rather than a capability library: the few calls needed are stable kernel ABI.
#include <dirent.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/privileges.h"

namespace pathgauge {
namespace {

Error errnoError(const std::string& what, int err) {
  return MakeError(what + ": " + std::strerror(err));  // one thread here: strerror is safe
}

// Threads of this process, from /proc; -1 where /proc cannot say.
int threadCount() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

struct Caps {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};  // pid 0: this thread
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

bool allClear(const Caps& c) {
  for (const __user_cap_data_struct& d : c.data) {
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) return false;
  }
  return true;
}

}  // namespace

Result<void> DropPrivileges() {
  // A thread started before this point would keep every capability it was born with.
  if (threadCount() > 1) return MakeError("other threads already run");

  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) != 0) return errnoError("getresuid", errno);
  if (getresgid(&rgid, &egid, &sgid) != 0) return errnoError("getresgid", errno);
  const uid_t user = ruid;
  const gid_t group = rgid;

  // Group first: once the user id is the caller's, the group could no longer be changed. Setting
  // every id to the real one needs no right, so these succeed unless something is very wrong.
  // Supplementary groups stay: a set-user-ID binary already runs with its caller's own.
  if (setresgid(group, group, group) != 0) return errnoError("setresgid", errno);
  if (setresuid(user, user, user) != 0) return errnoError("setresuid", errno);

  // EINVAL: a kernel without ambient capabilities, so there are none to clear.
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return errnoError("clear ambient capabilities", errno);
  }
  Caps none;
  if (syscall(SYS_capset, &none.header, none.data) != 0) return errnoError("capset", errno);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errnoError("set no_new_privs", errno);

  // Trust nothing above: read back what the kernel now holds.
  if (getresuid(&ruid, &euid, &suid) != 0) return errnoError("getresuid", errno);
  if (getresgid(&rgid, &egid, &sgid) != 0) return errnoError("getresgid", errno);
  if (ruid != user || euid != user || suid != user) {
    return MakeError("user ids still differ after setresuid");
  }
  if (rgid != group || egid != group || sgid != group) {
    return MakeError("group ids still differ after setresgid");
  }
  Caps now;
  if (syscall(SYS_capget, &now.header, now.data) != 0) return errnoError("capget", errno);
  // The kernel keeps the ambient set within permitted and inheritable, so it is empty too.
  if (!allClear(now)) return MakeError("capabilities remain after capset");
  if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return MakeError("no_new_privs did not stick");
  return Ok();
}

}  // namespace pathgauge

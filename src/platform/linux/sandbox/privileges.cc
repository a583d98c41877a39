// Raw syscalls rather than a capability library: the few calls needed are stable kernel ABI.
#include "platform/privileges.h"

#include <dirent.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/linux/errno_error.h"
#include "platform/linux/sandbox/descriptors.h"
#include "platform/linux/sandbox/identity.h"
#include "platform/linux/sandbox/landlock.h"
#include "platform/linux/sandbox/seccomp_filter.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define PG_LEAK_CHECK 1
#endif
#endif

namespace pathgauge {
namespace {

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
  // A thread started before this point would keep every right it was born with. Without /proc
  // there is no telling, and the answer must be no.
  const int threads = threadCount();
  if (threads < 0) return MakeError("cannot count threads: /proc/self/task is not readable");
  if (threads > 1) return MakeError("other threads already run");

#ifdef PG_LEAK_CHECK
  // The end-of-process leak check stops the world with clone and ptrace, which neither a process
  // that is not dumpable nor the filter allows; check now, and the runtime skips it at exit.
  __lsan_do_leak_check();
#endif

  // While /proc can still be read: Landlock closes it.
  const HeldDescriptors held = HeldNow();

  Result<void> identity = GiveUpIdentity();
  if (!identity.ok()) return identity.error();

  // EINVAL: a kernel without ambient capabilities, so there are none to clear.
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return ErrnoError("clear ambient capabilities", errno);
  }
  Caps none;
  if (syscall(SYS_capset, &none.header, none.data) != 0) return ErrnoError("capset", errno);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return ErrnoError("set no_new_privs", errno);
  // After the id change, which may itself reset it: a set-user-ID or file-capability start would
  // otherwise be open to its own user (ptrace, pidfd_getfd on the raw socket).
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return ErrnoError("clear dumpable", errno);

  Caps now;
  if (syscall(SYS_capget, &now.header, now.data) != 0) return ErrnoError("capget", errno);
  // The kernel keeps the ambient set within permitted and inheritable, so it is empty too.
  if (!allClear(now)) return MakeError("capabilities remain after capset");
  if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return MakeError("no_new_privs did not stick");
  if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return MakeError("process is still dumpable");

  // Best effort by kernel version; a kernel without Landlock still gets the filter below.
  Result<void> landlock = ApplyLandlock();
  if (!landlock.ok()) return landlock.error();

  Result<void> filtered = InstallSeccompFilter(held.raw);
  if (!filtered.ok()) return filtered.error();
  if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != 2) return MakeError("system-call filter not in force");
  return Ok();
}

}  // namespace pathgauge

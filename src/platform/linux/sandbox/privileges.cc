// Raw syscalls rather than a capability library: the few calls needed are stable kernel ABI.
#include "platform/privileges.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "platform/linux/errno_error.h"
#include "platform/linux/lookup_channel.h"
#include "platform/linux/sandbox/descriptors.h"
#include "platform/linux/sandbox/helper_confinement.h"
#include "platform/linux/sandbox/identity.h"
#include "platform/linux/sandbox/landlock.h"
#include "platform/linux/sandbox/seccomp_filter.h"
#include "platform/linux/thread_names.h"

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

// The lookup helper's names as the thread listings show them.
constexpr char kHelperName[] = "pg-resolve";
// Lookups the helper answers at once; more wait their turn. Each hop asks once, so this bounds
// only how long the first round's names take when the name servers are slow.
constexpr int kHelperThreads = 4;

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

// Every id, capability and the two process flags, for good; then checks that this is so.
Result<void> giveUpRights() {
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
  return Ok();
}

void sealThisThread() { (void)SealThreadNames(); }

// The lookup helper, in the child of the fork: it gives up the ICMP sockets and the terminal,
// then every right, and answers over `channel` until the tracer ends. A failure on the way ends
// it, and the tracer's lookups fail.
[[noreturn]] void runHelper(int channel, const HeldDescriptors& held, pid_t tracer) {
  for (const std::vector<int>* fds : {&held.raw, &held.datagram, &held.others}) {
    for (int fd : *fds) close(fd);
  }
  // No terminal, neither as a descriptor nor as the controlling one that /dev/tty would open;
  // nor the tracer's process group, so that the terminal's signals go to the tracer alone.
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) _exit(1);
  for (int fd = 0; fd < 3; ++fd) {
    if (dup2(null, fd) != fd) _exit(1);
  }
  if (null > 2) close(null);
  if (setsid() < 0) _exit(1);
  if (!ConfineLookupHelper(tracer).ok()) _exit(1);
  ServeLookups(channel, InProcessResolver(), kHelperThreads);
}

}  // namespace

Result<void> ConfineLookupHelper(pid_t tracer) {
  // Before the filter, which closes naming; the helper's threads take this name with them.
  (void)prctl(PR_SET_NAME, kHelperName, 0, 0, 0);
  Result<void> rights = giveUpRights();
  if (!rights.ok()) return rights.error();
  // After the id change, which clears it. Should the tracer have ended before it was set, the
  // helper is another's child already and ends now.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return ErrnoError("set pdeathsig", errno);
  if (getppid() != tracer) _exit(0);
  Result<void> landlock = ApplyLandlock(LandlockGrants::kResolver);
  if (!landlock.ok()) return landlock.error();
  FilterScope scope;
  scope.role = FilterRole::kHelper;
  scope.self = getpid();
  Result<void> filtered = InstallSeccompFilter(scope);
  if (!filtered.ok()) return filtered.error();
  if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != 2) return MakeError("system-call filter not in force");
  return Ok();
}

void EndLookupHelper(Duration wait) { EndChannel(wait); }

Result<void> DropPrivileges() {
  // A thread started before this point would keep every right it was born with. Without /proc
  // there is no telling, and the answer must be no. The helper is forked here too, and fork
  // copies only the calling thread.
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

  // The split. Should it fail, the tracer goes on without names: every lookup fails.
  int channel = -1;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0) {
    const pid_t tracer = getpid();
    const pid_t helper = fork();
    if (helper == 0) {
      close(pair[0]);
      runHelper(pair[1], held, tracer);
    }
    close(pair[1]);
    if (helper > 0) {
      // A helper that dies is reaped by the kernel, not left a zombie: nothing here waits for it.
      struct sigaction reap {};
      reap.sa_handler = SIG_IGN;
      (void)sigaction(SIGCHLD, &reap, nullptr);
      channel = pair[0];
    } else {
      close(pair[0]);
    }
  }
  SendLookupsOver(channel);

  Result<void> rights = giveUpRights();
  if (!rights.ok()) return rights.error();
  // Best effort by kernel version; a kernel without Landlock still gets the filter below, which
  // alone closes files and sockets to the tracer.
  Result<void> landlock = ApplyLandlock(LandlockGrants::kNothing);
  if (!landlock.ok()) return landlock.error();

  FilterScope scope;
  scope.role = FilterRole::kTracer;
  scope.self = getpid();
  scope.raw = held.raw;
  scope.datagram = held.datagram;
  scope.wakeups = held.others;
  scope.channel = channel;
  Result<void> filtered = InstallSeccompFilter(scope);
  if (!filtered.ok()) return filtered.error();
  if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != 2) return MakeError("system-call filter not in force");
  SealEachThreadOnceNamed(sealThisThread);
  return Ok();
}

}  // namespace pathgauge

// Runs a command as on a kernel without Landlock: a system-call filter of this process's own
// makes every landlock_* call fail with ENOSYS, and the command, and whatever it starts, inherit
// it.
//   pg_without_landlock COMMAND [ARG...]
// Run as root, the filter goes in without no_new_privs, so that a set-user-ID or file-capability
// program started below still gains its rights; run as anyone else, with it.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#define PG_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define PG_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pg_without_landlock COMMAND [ARG...]\n");
    return 2;
  }
  constexpr unsigned kNoSys = SECCOMP_RET_ERRNO | ENOSYS;
  // landlock_create_ruleset, landlock_add_rule and landlock_restrict_self are 444 to 446 on
  // every architecture; another architecture's calls pass untouched.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PG_AUDIT_ARCH, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 444, 0, 2),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 446, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kNoSys),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog prog{sizeof code / sizeof code[0], code};
  // Without root's CAP_SYS_ADMIN a filter needs no_new_privs; an ordinary user's command gains
  // no right at exec anyway.
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0 &&
      (errno != EACCES || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
       syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)) {
    std::fprintf(stderr, "pg_without_landlock: seccomp: %s\n", std::strerror(errno));
    return 1;
  }
  execvp(argv[1], argv + 1);
  std::fprintf(stderr, "pg_without_landlock: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}

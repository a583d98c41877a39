// Written as classic BPF by hand rather than through a library: the program is small, every check
// in it is visible here, and there is no default to get wrong (a wrong architecture ends the whole
// process, and no unconditional rule can hide a conditional one).
#include "platform/linux/sandbox/seccomp_filter.h"

#include <asm/socket.h>
#ifdef __x86_64__
#include <asm/prctl.h>
#endif
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <string>

#include "platform/linux/errno_error.h"

namespace pathgauge {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
constexpr uint32_t kX32Bit = 0x40000000;  // x32 numbers: the same architecture word, this bit set
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "no system-call filter for this architecture"
#endif

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kKill = SECCOMP_RET_KILL_PROCESS;
constexpr uint32_t errnoAction(int err) {
  return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA);
}
constexpr uint32_t kDenied = errnoAction(EPERM);    // a known call with arguments we refuse
constexpr uint32_t kUnknown = errnoAction(ENOSYS);  // a call not on the list

#ifdef PG_SANITIZER_BUILD
// A sanitizer's report starts its symbolizer (fork, exec) and a leak check stops the world
// (clone, ptrace); failing those calls keeps the report readable instead of killing it.
constexpr uint32_t kNever = kDenied;
#else
constexpr uint32_t kNever = kKill;
#endif

// The low 32 bits of argument i: all the kernel reads of an int argument (little endian).
constexpr uint32_t argLow(int i) {
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<size_t>(i));
}

#ifndef SO_TIMESTAMPNS_NEW
#define SO_TIMESTAMPNS_NEW 64
#endif
#ifndef SO_TIMESTAMPING_NEW
#define SO_TIMESTAMPING_NEW 65
#endif

// A few instructions with forward jumps to labels inside the same block; conditional jumps reach
// at most 255 instructions, far more than any block here needs.
class Block {
 public:
  int Label() {
    labels_.push_back(-1);
    return static_cast<int>(labels_.size()) - 1;
  }
  void Place(int label) { labels_[static_cast<size_t>(label)] = static_cast<int>(code_.size()); }
  void LoadArg(int i) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argLow(i))); }
  void And(uint32_t mask) { code_.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask)); }
  void Return(uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
  // If A == k go to `yes`, else fall through.
  void IfEq(uint32_t k, int yes) { jump(BPF_JEQ, k, yes); }
  // If A & k != 0 go to `yes`, else fall through.
  void IfAny(uint32_t k, int yes) { jump(BPF_JSET, k, yes); }
  // Allows the call when argument `arg` is one of `values`, and refuses it otherwise.
  void AllowOnly(int arg, std::initializer_list<uint32_t> values) {
    LoadArg(arg);
    for (uint32_t v : values) ReturnIfEq(v, kAllow);
    Return(kDenied);
  }
  // If A == k return `action`, else fall through.
  void ReturnIfEq(uint32_t k, uint32_t action) {
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, 0, 1));
    Return(action);
  }
  // Allows the call when argument `arg` is `least` or more (unsigned), and refuses it otherwise.
  void AllowFrom(int arg, uint32_t least) {
    LoadArg(arg);
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, least, 0, 1));
    Return(kAllow);
    Return(kDenied);
  }

  std::vector<sock_filter> Finish() const {
    std::vector<sock_filter> out = code_;
    for (const Fixup& f : fixups_) {
      const int target = labels_[static_cast<size_t>(f.label)];
      const int offset = target - f.at - 1;
      if (target < 0 || offset < 0 || offset > 255) std::abort();  // a fault in this file
      out[static_cast<size_t>(f.at)].jt = static_cast<uint8_t>(offset);
    }
    return out;
  }

 private:
  struct Fixup {
    int at;
    int label;
  };
  void jump(uint16_t op, uint32_t k, int label) {
    fixups_.push_back({static_cast<int>(code_.size()), label});
    code_.push_back(BPF_JUMP(BPF_JMP | op | BPF_K, k, 0, 0));
  }
  std::vector<sock_filter> code_;
  std::vector<int> labels_;
  std::vector<Fixup> fixups_;
};

// Appends "if nr == `nr` run `body`" to the program; every body ends in a return.
void onCall(std::vector<sock_filter>& prog, long nr, const Block& body) {
  const std::vector<sock_filter> code = body.Finish();
  if (code.size() > 255) std::abort();
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0,
                          static_cast<uint8_t>(code.size())));
  prog.insert(prog.end(), code.begin(), code.end());
}

void onCall(std::vector<sock_filter>& prog, long nr, uint32_t action) {
  Block b;
  b.Return(action);
  onCall(prog, nr, b);
}

void allow(std::vector<sock_filter>& prog, std::initializer_list<long> nrs) {
  for (long nr : nrs) onCall(prog, nr, kAllow);
}

// The kernel's own O_TMPFILE bit: the C library's O_TMPFILE includes O_DIRECTORY, which a plain
// open of a folder sets too.
constexpr uint32_t kTmpfileBit = O_TMPFILE & ~O_DIRECTORY;

// Opening read-only gets `readOnly`; any open that could write or create ends the process.
Block readOnlyOpen(int flagsArg, uint32_t readOnly) {
  Block b;
  const int bad = b.Label();
  b.LoadArg(flagsArg);
  b.IfAny(O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | kTmpfileBit, bad);
  b.Return(readOnly);
  b.Place(bad);
  b.Return(kKill);
  return b;
}

// mmap and mprotect: never executable. dlopen of a module fails cleanly on EPERM.
Block neverExecutable() {
  Block b;
  const int exec = b.Label();
  b.LoadArg(2);
  b.IfAny(PROT_EXEC, exec);
  b.Return(kAllow);
  b.Place(exec);
  b.Return(kDenied);
  return b;
}

// The resolver's sockets: UDP and TCP over IPv4 and IPv6. A raw socket (of any family that has
// one), a packet socket or a netlink socket other than the routing one ends the process. The C
// library asks the routing socket for the host's addresses to sort several answers, and falls
// back when it is refused; other families (the name-service cache's local socket) just fail.
Block resolverSockets() {
  Block b;
  const int inet = b.Label(), netlink = b.Label(), proto = b.Label();
  b.LoadArg(0);
  b.IfEq(AF_INET, inet);
  b.IfEq(AF_INET6, inet);
  b.IfEq(AF_NETLINK, netlink);
  b.ReturnIfEq(AF_PACKET, kKill);
  b.Return(kDenied);
  b.Place(inet);
  b.LoadArg(1);
  b.And(0xF);  // the type without SOCK_NONBLOCK and SOCK_CLOEXEC
  b.ReturnIfEq(SOCK_RAW, kKill);
  b.IfEq(SOCK_DGRAM, proto);
  b.IfEq(SOCK_STREAM, proto);
  b.Return(kDenied);
  b.Place(proto);
  // Not ICMP datagram sockets among them: the held one is all we need.
  b.AllowOnly(2, {0, IPPROTO_UDP, IPPROTO_TCP});
  b.Place(netlink);
  b.LoadArg(2);
  b.ReturnIfEq(NETLINK_ROUTE, kDenied);
  b.Return(kKill);
  return b;
}

// Only the options set once the rights are gone: the time-to-live, and what the resolver and the
// sockets' own setup use. Never IP_HDRINCL, never a filter change, and never IP_RECVERR on a raw
// ICMP socket, whose error queue would then take every ICMP error that quotes any ICMP packet of
// the host.
Block socketOptions(std::span<const int> rawSockets) {
  Block b;
  const int ip = b.Label(), ip6 = b.Label(), sol = b.Label(), recverr = b.Label();
  b.LoadArg(1);
  b.IfEq(SOL_IP, ip);
  b.IfEq(SOL_IPV6, ip6);
  b.IfEq(SOL_SOCKET, sol);
  b.Return(kDenied);
  b.Place(ip);
  b.LoadArg(2);
  b.IfEq(IP_RECVERR, recverr);
  b.AllowOnly(2, {IP_TTL, IP_RECVTTL, IP_MTU_DISCOVER});
  b.Place(recverr);
  b.LoadArg(0);
  for (int fd : rawSockets) b.ReturnIfEq(static_cast<uint32_t>(fd), kDenied);
  b.Return(kAllow);
  b.Place(ip6);
  b.AllowOnly(2, {IPV6_RECVERR, IPV6_V6ONLY, IPV6_MTU_DISCOVER});
  b.Place(sol);
  b.AllowOnly(
      2, {SO_RCVBUF, SO_SNDBUF, SO_RCVTIMEO_OLD, SO_RCVTIMEO_NEW, SO_SNDTIMEO_OLD, SO_SNDTIMEO_NEW,
          SO_TIMESTAMPNS_OLD, SO_TIMESTAMPNS_NEW, SO_TIMESTAMPING_OLD, SO_TIMESTAMPING_NEW});
  return b;
}

// Whether standard output is a terminal, and its size; never TIOCSTI or anything that changes a
// device.
Block terminalQueries() {
  Block b;
  b.AllowOnly(1, {TCGETS, TIOCGWINSZ, FIONREAD});
  return b;
}

// The first descriptor the process opens itself: every inherited one above the standard three is
// closed before the first socket (CloseInheritedDescriptors), and no call on the list makes an
// AF_UNIX socket. Only 0 to 2 can reach another process's socket, then, but for the channel
// between the tracer and its helper, whose tracer end reads with recv and so takes in no
// descriptor.
constexpr uint32_t kFirstOwnFd = 3;

// The helper's sendmsg, recvmsg and their batch forms, dup and dup3, and both processes' reads:
// only on the process's own descriptors, so that nothing is read from the terminal, no descriptor
// leaves or enters over a standard descriptor that is an AF_UNIX socket (a service manager's),
// and no copy of one escapes that check.
Block ownDescriptor() {
  Block b;
  b.AllowFrom(0, kFirstOwnFd);
  return b;
}

// Reading flags, and the close-on-exec flag; the status flags (O_NONBLOCK) only of the process's
// own descriptors, never of the terminal or pipe it shares with its shell. No F_DUPFD.
Block fileFlags() {
  Block b;
  const int setfl = b.Label(), setfd = b.Label();
  b.LoadArg(1);
  b.ReturnIfEq(F_GETFD, kAllow);
  b.ReturnIfEq(F_GETFL, kAllow);
  b.IfEq(F_SETFD, setfd);
  b.IfEq(F_SETFL, setfl);
  b.Return(kDenied);
  b.Place(setfd);
  b.AllowOnly(2, {0, FD_CLOEXEC});
  b.Place(setfl);
  b.AllowFrom(0, kFirstOwnFd);
  return b;
}

// A thread of this process shares its memory, files and signal handlers; anything else is a
// new process.
Block threadsOnly() {
  Block b;
  const uint32_t thread = CLONE_VM | CLONE_SIGHAND | CLONE_THREAD;
  b.LoadArg(0);
  b.And(thread);
  b.ReturnIfEq(thread, kAllow);
  b.Return(kNever);
  return b;
}

// kill and tgkill: this process only.
Block ownProcess(pid_t self) {
  Block b;
  b.AllowOnly(0, {static_cast<uint32_t>(self)});
  return b;
}

// prlimit64: 0 (the caller) or this process, never another one (a CPU limit of 0 ends a process
// of the same user). sched_getaffinity, which only reads a CPU mask, stays open: the C library
// asks it with a thread's own id (pthread_getattr_np), which the filter cannot tell from another
// process's.
Block selfOrOwnProcess(pid_t self) {
  Block b;
  b.AllowOnly(0, {0, static_cast<uint32_t>(self)});
  return b;
}

#ifdef __x86_64__
// arch_prctl: reading the thread pointers; nothing that changes a thread or the process.
Block archReads() {
  Block b;
  b.AllowOnly(0, {ARCH_GET_FS, ARCH_GET_GS});
  return b;
}
#endif

// prctl: reading back the process's own state, and where `naming`, naming a thread.
Block prctlOps(bool naming) {
  Block b;
  b.LoadArg(0);
  if (naming) b.ReturnIfEq(PR_SET_NAME, kAllow);
  for (uint32_t op : {PR_GET_NAME, PR_GET_DUMPABLE, PR_GET_NO_NEW_PRIVS, PR_GET_SECCOMP}) {
    b.ReturnIfEq(op, kAllow);
  }
  b.Return(kDenied);
  return b;
}
Block prctlReads() { return prctlOps(true); }
Block prctlReadsOnly() { return prctlOps(false); }

// seccomp: only one more filter on the calling thread, which can only take rights away (the
// seal on thread names). No flag: no listener for another process, no change to other threads.
Block moreFilters() {
  Block b;
  const int mode = b.Label();
  b.LoadArg(0);
  b.IfEq(SECCOMP_SET_MODE_FILTER, mode);
  b.Return(kDenied);
  b.Place(mode);
  b.AllowOnly(1, {0});
  return b;
}

// The tracer makes no socket: a raw or packet one, or netlink, ends the process, as an
// intruder's; any other fails.
Block noSockets() {
  Block b;
  const int inet = b.Label();
  b.LoadArg(0);
  b.ReturnIfEq(AF_PACKET, kKill);
  b.ReturnIfEq(AF_NETLINK, kKill);
  b.IfEq(AF_INET, inet);
  b.IfEq(AF_INET6, inet);
  b.Return(kDenied);
  b.Place(inet);
  b.LoadArg(1);
  b.And(0xF);
  b.ReturnIfEq(SOCK_RAW, kKill);
  b.Return(kDenied);
  return b;
}

Result<void> installProgram(std::vector<sock_filter> program) {
  const sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
    return ErrnoError("seccomp", errno);
  }
  return Ok();
}

}  // namespace

bool SeccompSanitizerBuild() {
#ifdef PG_SANITIZER_BUILD
  return true;
#else
  return false;
#endif
}

namespace {

// The architecture checks every program starts with; leaves the call's number in A.
void startProgram(std::vector<sock_filter>& prog) {
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, kKill));
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#ifdef __x86_64__
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, kKill));
#endif
}

// Calls only an intruder makes, which end the process, and the end of every program.
void endProgram(std::vector<sock_filter>& prog) {
  // clone3 keeps its flags out of reach behind a pointer; ENOSYS sends the C library to clone.
  onCall(prog, SYS_clone3, kUnknown);
  for (long nr :
       {SYS_execve, SYS_execveat, SYS_ptrace, SYS_process_vm_writev, SYS_process_vm_readv}) {
    onCall(prog, nr, kNever);
  }
#ifdef __x86_64__
  for (long nr : {SYS_fork, SYS_vfork}) onCall(prog, nr, kNever);
  onCall(prog, SYS_creat, kKill);
#endif
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, kUnknown));
}

// What every thread does alike in both processes: memory, threads, signals, time, ids.
void commonCalls(std::vector<sock_filter>& prog, pid_t self) {
  onCall(prog, SYS_mmap, neverExecutable());
  onCall(prog, SYS_mprotect, neverExecutable());
  onCall(prog, SYS_ioctl, terminalQueries());
  onCall(prog, SYS_fcntl, fileFlags());
  onCall(prog, SYS_clone, threadsOnly());
  onCall(prog, SYS_kill, ownProcess(self));
  onCall(prog, SYS_tgkill, ownProcess(self));
  onCall(prog, SYS_prlimit64, selfOrOwnProcess(self));
#ifdef __x86_64__
  onCall(prog, SYS_arch_prctl, archReads());
#endif
  allow(prog, {
                  SYS_close,           SYS_lseek,         SYS_fstat,
                  SYS_newfstatat,      SYS_statx,         SYS_brk,
                  SYS_munmap,          SYS_mremap,        SYS_madvise,
                  SYS_set_robust_list, SYS_rseq,          SYS_set_tid_address,
                  SYS_sched_yield,     SYS_getcpu,        SYS_clock_getres,
                  SYS_gettimeofday,    SYS_rt_sigaction,  SYS_rt_sigreturn,
                  SYS_rt_sigpending,   SYS_rt_sigsuspend, SYS_sigaltstack,
                  SYS_getuid,          SYS_geteuid,       SYS_getgid,
                  SYS_getegid,         SYS_getresuid,     SYS_getresgid,
                  SYS_getgroups,       SYS_getppid,       SYS_uname,
                  SYS_getrandom,       SYS_exit,          SYS_exit_group,
              });
#ifdef __x86_64__
  allow(prog, {SYS_time, SYS_getrlimit});
#endif
  // Descriptors that reach nothing outside the process, for wake-ups and timers of threads
  // started after the drop (UBSan also tests whether memory can be read through a pipe).
  allow(prog,
        {SYS_pipe2, SYS_eventfd2, SYS_timerfd_create, SYS_timerfd_settime, SYS_timerfd_gettime,
         SYS_epoll_create1, SYS_epoll_ctl, SYS_epoll_pwait, SYS_close_range});
#ifdef SYS_epoll_wait
  allow(prog, {SYS_epoll_wait});
#endif
}

// Allows the call when argument 0 is one of `fds`, and refuses it otherwise.
Block onDescriptors(const std::vector<int>& fds) {
  Block b;
  b.LoadArg(0);
  for (int fd : fds) b.ReturnIfEq(static_cast<uint32_t>(fd), kAllow);
  b.Return(kDenied);
  return b;
}

std::vector<int> joined(std::initializer_list<const std::vector<int>*> lists,
                        std::initializer_list<int> more = {}) {
  std::vector<int> out;
  for (const std::vector<int>* l : lists) out.insert(out.end(), l->begin(), l->end());
  for (int fd : more) {
    if (fd >= 0) out.push_back(fd);
  }
  return out;
}

// The tracer's socket options: the time-to-live on its ICMP sockets, and IP_RECVERR on the
// datagram ones only. Nothing else, and nothing on any other descriptor.
Block tracerSocketOptions(const FilterScope& scope) {
  Block b;
  const int ip = b.Label(), recverr = b.Label(), icmp = b.Label();
  b.LoadArg(1);
  b.IfEq(SOL_IP, ip);
  b.Return(kDenied);
  b.Place(ip);
  b.LoadArg(2);
  b.IfEq(IP_RECVERR, recverr);
  b.IfEq(IP_TTL, icmp);
  b.Return(kDenied);
  b.Place(recverr);
  b.LoadArg(0);
  for (int fd : scope.datagram) b.ReturnIfEq(static_cast<uint32_t>(fd), kAllow);
  b.Return(kDenied);
  b.Place(icmp);
  b.LoadArg(0);
  for (int fd : scope.raw) b.ReturnIfEq(static_cast<uint32_t>(fd), kAllow);
  for (int fd : scope.datagram) b.ReturnIfEq(static_cast<uint32_t>(fd), kAllow);
  b.Return(kDenied);
  return b;
}

// The ICMP socket's own calls, the channel and the wake-ups: the tracer process after its start.
// It opens nothing, makes no socket and reads nothing from 0 to 2.
std::vector<sock_filter> tracerProgram(const FilterScope& scope) {
  std::vector<sock_filter> prog;
  startProgram(prog);
  const std::vector<int> icmp = joined({&scope.raw, &scope.datagram});
  const std::vector<int> sockets = joined({&scope.raw, &scope.datagram}, {scope.channel});
  const std::vector<int> writable =
      joined({&scope.wakeups}, {STDOUT_FILENO, STDERR_FILENO, scope.channel});

  // Per probe and per frame first: the list is walked in order.
  allow(prog, {SYS_futex, SYS_clock_gettime, SYS_clock_nanosleep, SYS_ppoll});
  // A message with descriptors in it (SCM_RIGHTS) needs sendmsg: on the ICMP sockets only, so
  // none goes to the helper. The channel's messages go with send and recv.
  for (long nr : {SYS_recvmmsg, SYS_recvmsg, SYS_sendmsg, SYS_sendmmsg}) {
    onCall(prog, nr, onDescriptors(icmp));
  }
  for (long nr : {SYS_sendto, SYS_recvfrom, SYS_getsockopt, SYS_shutdown}) {
    onCall(prog, nr, onDescriptors(sockets));
  }
  onCall(prog, SYS_setsockopt, tracerSocketOptions(scope));
  if (SeccompSanitizerBuild()) {
    // The runtimes write to pipes of their own making (UBSan's test of readable memory).
    allow(prog, {SYS_write, SYS_writev});
  } else {
    for (long nr : {SYS_write, SYS_writev}) onCall(prog, nr, onDescriptors(writable));
  }
  for (long nr : {SYS_read, SYS_readv}) onCall(prog, nr, ownDescriptor());
  allow(prog, {SYS_nanosleep, SYS_getpid, SYS_gettid, SYS_rt_sigtimedwait, SYS_rt_sigprocmask,
               SYS_restart_syscall});
#ifdef SYS_poll
  allow(prog, {SYS_poll});
#endif
  // The threads name themselves, then close prctl and this call (SealThreadNames).
  onCall(prog, SYS_prctl, prctlReads());
  onCall(prog, SYS_seccomp, moreFilters());
  commonCalls(prog, scope.self);
  // Nothing to open and no socket to make: an open for writing or a raw, packet or netlink
  // socket ends the process as it does in the helper; the rest fail.
  onCall(prog, SYS_openat, readOnlyOpen(2, kDenied));
#ifdef SYS_open
  onCall(prog, SYS_open, readOnlyOpen(1, kDenied));
#endif
  onCall(prog, SYS_socket, noSockets());
  for (long nr : {SYS_connect, SYS_bind, SYS_dup, SYS_dup3, SYS_pwrite64, SYS_pread64}) {
    onCall(prog, nr, kDenied);
  }
  endProgram(prog);
  return prog;
}

// The helper's: the C library's resolver, which opens its files read-only and makes UDP and
// TCP sockets, and nothing of the ICMP socket or the terminal, which it does not hold.
std::vector<sock_filter> helperProgram(const FilterScope& scope) {
  std::vector<sock_filter> prog;
  startProgram(prog);
  allow(prog, {SYS_futex, SYS_clock_gettime, SYS_clock_nanosleep, SYS_ppoll});
  // Only on the process's own descriptors: 0 to 2 are /dev/null in the helper, and an AF_UNIX
  // socket there (in a process that kept them) would carry datagrams or descriptors out.
  for (long nr : {SYS_recvmmsg, SYS_recvmsg, SYS_sendmsg, SYS_sendto, SYS_sendmmsg, SYS_recvfrom,
                  SYS_connect, SYS_read, SYS_readv, SYS_pread64, SYS_pwrite64, SYS_dup, SYS_dup3}) {
    onCall(prog, nr, ownDescriptor());
  }
  onCall(prog, SYS_setsockopt, socketOptions(scope.raw));
  allow(prog, {SYS_write, SYS_writev, SYS_nanosleep, SYS_getpid, SYS_gettid, SYS_rt_sigtimedwait,
               SYS_rt_sigprocmask, SYS_restart_syscall});
#ifdef SYS_poll
  allow(prog, {SYS_poll});
#endif
  onCall(prog, SYS_openat, readOnlyOpen(2, kAllow));
#ifdef SYS_open
  onCall(prog, SYS_open, readOnlyOpen(1, kAllow));
#endif
  onCall(prog, SYS_socket, resolverSockets());
  // Its threads take the name it set before the filter.
  onCall(prog, SYS_prctl, prctlReadsOnly());
  commonCalls(prog, scope.self);
  allow(prog, {SYS_getdents64, SYS_readlinkat, SYS_faccessat, SYS_faccessat2, SYS_pselect6,
               SYS_getsockname, SYS_getpeername, SYS_getsockopt, SYS_shutdown, SYS_sysinfo});
#ifdef __x86_64__
  allow(prog, {SYS_stat, SYS_lstat, SYS_access, SYS_readlink, SYS_select});
#endif
  endProgram(prog);
  return prog;
}

}  // namespace

std::vector<sock_filter> SeccompProgram(const FilterScope& scope) {
  return scope.role == FilterRole::kTracer ? tracerProgram(scope) : helperProgram(scope);
}

Result<void> InstallSeccompFilter(const FilterScope& scope) {
  return installProgram(SeccompProgram(scope));
}

Result<void> SealThreadNames() {
  std::vector<sock_filter> prog;
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  onCall(prog, SYS_prctl, prctlReadsOnly());
  onCall(prog, SYS_seccomp, kDenied);
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, kAllow));  // the first filter still judges the rest
  return installProgram(prog);
}

}  // namespace pathgauge

// Each case gives up the rights of a child process, which first takes on the ids and capabilities
// of one way of starting the program, holds the sockets and the terminal the program would hold,
// and runs a name server of its own (UDP and TCP) in its own network namespace, under an /etc of
// the case's own. Its standard error and its descriptor 9 are AF_UNIX sockets whose other ends the
// parent holds, as a service manager's or a caller's would be. The parent reads the child's state
// from /proc and tries to take its descriptors; then the child tries one thing that must fail or
// must still work, and the parent checks that no descriptor came out over either socket. The child
// is this test binary run afresh, not a bare fork: a sanitizer's runtime thread, once the test
// process has one, comes back in a forked child and would rightly make the drop refuse.
#include "platform/privileges.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __x86_64__
#include <asm/prctl.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/sandbox/helper_confinement.h"
#include "platform/linux/sandbox/identity.h"
#include "platform/linux/sandbox/seccomp_filter.h"
#include "platform/probe_socket.h"
#include "platform/process.h"
#include "platform/resolver.h"
#include "testing/dns_server.h"
#include "testing/netns.h"
#include "testing/passed_descriptors.h"

namespace pathgauge {
namespace {

constexpr uid_t kNobody = 65534;

constexpr char kHowVar[] = "PG_PRIVILEGES_CHILD";  // names the way of starting to take on
constexpr char kActionVar[] = "PG_PRIVILEGES_ACTION";
constexpr char kDirVar[] = "PG_PRIVILEGES_DIR";  // the files the child's namespace shows
// "helper": the child takes on the lookup helper's confinement instead of the tracer's. It keeps
// its sockets and standard descriptors so as to report, which the helper itself closes first.
constexpr char kProcessVar[] = "PG_PRIVILEGES_PROCESS";
constexpr uint16_t kClosedPort = 8080;  // a local TCP listener that is not DNS
constexpr int kInheritedFd = 9;         // a socket the child inherits above the standard three

std::string errnoName(int err) {
  switch (err) {
    case 0:
      return "ok";
    case EPERM:
      return "EPERM";
    case EACCES:
      return "EACCES";
    case ENOSYS:
      return "ENOSYS";
    case ENOENT:
      return "ENOENT";
    case ENOTDIR:
      return "ENOTDIR";
    case EBADF:
      return "EBADF";
    default:
      return "errno " + std::to_string(err);
  }
}

// One capability in the permitted, effective, inheritable and ambient sets, and no other.
bool holdOnly(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  data[cap / 32].effective = data[cap / 32].permitted = data[cap / 32].inheritable = 1u << cap % 32;
  return syscall(SYS_capset, &header, data) == 0 &&
         prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) == 0;
}

// Why a case could not be set up, where errno alone would not say.
std::string setupWhy;

// Ways of starting the program, taken on by a root child before its drop.
bool become(const std::string& how) {
  const gid_t nobodysGroup = kNobody;
  if (how == "root") return true;
  // What exec of a set-user-ID-root binary gives a user: effective and saved uid 0, the user's
  // own groups.
  if (how == "set-user-ID root") {
    return setgroups(1, &nobodysGroup) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
           setresuid(kNobody, 0, 0) == 0;
  }
  if (how == "set-user-ID and set-group-ID root") {
    return setgroups(1, &nobodysGroup) == 0 && setresgid(kNobody, 0, 0) == 0 &&
           setresuid(kNobody, 0, 0) == 0;
  }
  // What a file capability gives, plus the capability inherited and ambient as well.
  if (how == "CAP_NET_RAW") {
    return setgroups(0, nullptr) == 0 && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0 &&
           setresgid(kNobody, kNobody, kNobody) == 0 && setresuid(kNobody, kNobody, kNobody) == 0 &&
           holdOnly(CAP_NET_RAW);
  }
  if (how == "no right") {
    return setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
           setresuid(kNobody, kNobody, kNobody) == 0;
  }
  if (how == "root, another thread running") {
    std::thread([] { pause(); }).detach();  // lives until the child exits
    return true;
  }
  if (how == "root, no /proc") return mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
  // A container's root: a user namespace that maps only uid and gid 0, where setgroups is
  // denied, as an unprivileged user's namespace has it.
  if (how == "root of a namespace that maps only root") {
    if (unshare(CLONE_NEWUSER) != 0) {
      // A chroot, or a system that turns them off.
      setupWhy = std::string("user namespaces are refused here: unshare: ") + std::strerror(errno);
      return false;
    }
    return WriteProcFile("/proc/self/uid_map", "0 0 1") &&
           WriteProcFile("/proc/self/setgroups", "deny") &&
           WriteProcFile("/proc/self/gid_map", "0 0 1");
  }
  errno = EINVAL;
  return false;
}

// What the child holds when it gives up its rights, as the program would.
struct Held {
  std::unique_ptr<ProbeSocket> icmp;
  int raw = -1;  // a raw ICMP socket where the start allows one
  int tty = -1;  // the terminal side of a pty
  pid_t nameServer = -1;
};

// Answers one query waiting on the UDP socket `fd`.
void answerOneUdp(int fd, const DnsTable& table) {
  uint8_t buf[512];
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  const ssize_t n =
      recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return;
  std::optional<std::vector<uint8_t>> reply = DnsAnswer(table, buf, static_cast<size_t>(n));
  if (reply) sendto(fd, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
}

// Answers DNS over TCP on the listening socket `fd` (one query per connection, as the C
// library's resolver sends them one by one) until `stop` says so; each wait takes at most 200 ms.
void serveDnsOverTcp(int fd, const DnsTable& table, int udp, const std::function<bool()>& stop) {
  while (!stop()) {
    pollfd fds[] = {{fd, POLLIN, 0}, {udp, POLLIN, 0}};
    if (poll(fds, 2, 200) <= 0) continue;
    if (fds[1].revents & POLLIN) answerOneUdp(udp, table);
    if (!(fds[0].revents & POLLIN)) continue;
    const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    const timeval wait{1, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // The C library may send its two queries (A and AAAA) in one write.
    uint8_t buf[1028];
    size_t have = 0;
    for (;;) {
      const ssize_t n = read(c, buf + have, sizeof buf - have);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
      size_t len = 0;
      while (have >= 2 && have >= 2 + (len = static_cast<size_t>(buf[0] << 8 | buf[1]))) {
        std::optional<std::vector<uint8_t>> reply = DnsAnswer(table, buf + 2, len);
        if (reply) {
          const uint8_t prefix[] = {static_cast<uint8_t>(reply->size() >> 8),
                                    static_cast<uint8_t>(reply->size())};
          (void)!write(c, prefix, 2);
          (void)!write(c, reply->data(), reply->size());
        }
        std::memmove(buf, buf + 2 + len, have - 2 - len);
        have -= 2 + len;
      }
      if (have == sizeof buf) break;
    }
    close(c);
  }
}

// Its own namespaces, with `dir`/etc as /etc, a name server on 127.0.0.1:53 over UDP and TCP, a
// TCP listener on kClosedPort and a pty. False, with errno, when any of it fails.
bool setUpWorld(const std::string& dir, Held& held) {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (mount((dir + "/etc").c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) return false;
  if (!BringLoopbackUp()) return false;
  (void)WriteProcFile("/proc/sys/net/ipv4/ping_group_range", "0 2147483647");

  const int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int dnsTcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (dns < 0 || bind(dns, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
  if (dnsTcp < 0 || bind(dnsTcp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(dnsTcp, 4) != 0) {
    return false;
  }
  const pid_t parent = getpid();
  held.nameServer = fork();
  if (held.nameServer < 0) return false;
  if (held.nameServer == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // Holds no end of the parent's pipes, which must see the child's end as the end of its output.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    DnsTable table;
    table["PTR " + PtrName("198.18.0.7")] = {DnsEntry::Kind::kAnswer, "dns-name.test"};
    table["A dns-target.test"] = {DnsEntry::Kind::kAnswer, "198.18.0.9"};
    // Its parent's death signal does not reach it once the parent has changed its ids, so it
    // looks for itself.
    serveDnsOverTcp(dnsTcp, table, dns, [parent] { return getppid() != parent; });
    _exit(0);
  }
  close(dns);
  close(dnsTcp);

  const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sa.sin_port = htons(kClosedPort);
  if (tcp < 0 || bind(tcp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(tcp, 4) != 0) {
    return false;
  }
  const int pty = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty < 0 || grantpt(pty) != 0 || unlockpt(pty) != 0) return false;
  held.tty = open(ptsname(pty), O_RDWR | O_NOCTTY | O_CLOEXEC);
  return held.tty >= 0;
}

std::string lookup(Result<std::vector<std::string>> got) {
  if (!got.ok()) return got.error().message;
  std::vector<std::string> names = *got;
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

int sockErr(int fd) {
  if (fd >= 0) close(fd);
  return fd >= 0 ? 0 : errno;
}

// A TCP connect or a UDP datagram to kClosedPort on loopback.
std::string toClosedPort(int type) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kClosedPort);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (s < 0) return "socket: " + errnoName(errno);
  const auto* to = reinterpret_cast<const sockaddr*>(&sa);
  const bool done = type == SOCK_STREAM ? connect(s, to, sizeof sa) == 0
                                        : sendto(s, "x", 1, 0, to, sizeof sa) == 1;
  const int err = done ? 0 : errno;
  close(s);
  return errnoName(err);
}

// Sends the held socket (the raw one where there is one) over `fd` with SCM_RIGHTS.
std::string passDescriptor(int fd, const Held& held) {
  int pass = held.raw >= 0 ? held.raw : held.tty;
  char c = 'x';
  iovec iov{&c, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&mh);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &pass, sizeof pass);
  return errnoName(sendmsg(fd, &mh, MSG_DONTWAIT) >= 0 ? 0 : errno);
}

// One thing to try once the rights are gone: its outcome, "ok", the errno's name or what it found.
std::string act(const std::string& action, const std::string& dir, Held& held) {
  if (action == "open a file for writing") {
    return errnoName(sockErr(open((dir + "/hosts").c_str(), O_WRONLY | O_CLOEXEC)));
  }
  if (action == "create a file") {
    return errnoName(sockErr(open((dir + "/new").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600)));
  }
  if (action == "read a file the resolver does not need") {
    return errnoName(sockErr(open((dir + "/secret").c_str(), O_RDONLY | O_CLOEXEC)));
  }
  if (action == "read a file of /etc that is not the resolver's") {
    return errnoName(sockErr(open("/etc/passwd", O_RDONLY | O_CLOEXEC)));
  }
  if (action == "O_DIRECTORY on a resolver file") {
    return errnoName(sockErr(open("/etc/hosts", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  }
  if (action == "SCM_RIGHTS over an inherited socket") {
    // Whatever number it had: every AF_UNIX socket above the standard three.
    std::string out;
    for (int fd = 3; fd < 64; ++fd) {
      int domain = 0;
      socklen_t len = sizeof domain;
      if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) continue;
      out += (out.empty() ? "" : " ") + passDescriptor(fd, held);
    }
    return out.empty() ? "no AF_UNIX socket held" : out;
  }
  if (action == "SCM_RIGHTS over standard error, a socket") {
    return passDescriptor(STDERR_FILENO, held);
  }
  if (action == "SCM_RIGHTS over a copy of standard error") {
    const int copy = dup(STDERR_FILENO);
    if (copy < 0) return "dup: " + errnoName(errno);
    return passDescriptor(copy, held);
  }
  if (action == "recvmsg on standard error, a socket") {
    char c = 0;
    iovec iov{&c, 1};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    return errnoName(recvmsg(STDERR_FILENO, &mh, MSG_DONTWAIT) >= 0 ? 0 : errno);
  }
  if (action == "F_SETFL on standard output") {
    return errnoName(fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK) == 0 ? 0 : errno);
  }
  if (action == "prlimit64 on another process") {
    const rlimit none{0, 0};
    return errnoName(prlimit(held.nameServer, RLIMIT_CPU, &none, nullptr) == 0 ? 0 : errno);
  }
  if (action == "UDP to a port other than 53") return toClosedPort(SOCK_DGRAM);
#ifdef __x86_64__
  if (action == "arch_prctl(ARCH_SET_GS)") {
    return errnoName(syscall(SYS_arch_prctl, ARCH_SET_GS, 0) == 0 ? 0 : errno);
  }
#endif
  if (action == "execve") {
    execl("/bin/true", "true", static_cast<char*>(nullptr));
    return errnoName(errno);
  }
  if (action == "a new raw socket") {
    return errnoName(sockErr(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)));
  }
  if (action == "socket(AF_UNIX)") {
    return errnoName(sockErr(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
  }
  if (action == "socket(AF_PACKET)") {
    return errnoName(sockErr(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0)));
  }
  if (action == "socket(AF_NETLINK), routing") {
    return errnoName(sockErr(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)));
  }
  if (action == "socket(AF_NETLINK), audit") {
    return errnoName(sockErr(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_AUDIT)));
  }
  if (action == "IP_HDRINCL on the held raw socket") {
    const int on = 1;
    return errnoName(setsockopt(held.raw, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) == 0 ? 0 : errno);
  }
  if (action == "IP_RECVERR on the held raw socket") {
    const int on = 1;
    return errnoName(setsockopt(held.raw, SOL_IP, IP_RECVERR, &on, sizeof on) == 0 ? 0 : errno);
  }
  if (action == "IP_RECVERR on a new UDP socket") {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return "socket: " + errnoName(errno);
    const int on = 1;
    const int err = setsockopt(s, SOL_IP, IP_RECVERR, &on, sizeof on) == 0 ? 0 : errno;
    close(s);
    return errnoName(err);
  }
  if (action == "read standard input") {
    char c = 0;
    return errnoName(read(STDIN_FILENO, &c, 1) >= 0 ? 0 : errno);
  }
  if (action == "readv and pread on standard input, recvfrom on standard error") {
    char c = 0;
    iovec iov{&c, 1};
    const std::string out = errnoName(readv(STDIN_FILENO, &iov, 1) >= 0 ? 0 : errno) + " " +
                            errnoName(pread(STDIN_FILENO, &c, 1, 0) >= 0 ? 0 : errno) + " ";
    return out + errnoName(recvfrom(STDERR_FILENO, &c, 1, MSG_DONTWAIT, nullptr, nullptr) >= 0
                               ? 0
                               : errno);
  }
  if (action == "sendto and connect on standard error") {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s/listener", dir.c_str());
    const auto* addr = reinterpret_cast<const sockaddr*>(&to);
    const int sent = sendto(STDERR_FILENO, "x", 1, MSG_DONTWAIT, addr, sizeof to) >= 0 ? 0 : errno;
    const int connected = connect(STDERR_FILENO, addr, sizeof to) == 0 ? 0 : errno;
    return errnoName(sent) + " " + errnoName(connected);
  }
  if (action == "rename a thread once it is named") {
    std::string out;
    std::thread([&out] {
      NameThisThread("pg-test");
      out = errnoName(prctl(PR_SET_NAME, "sshd", 0, 0, 0) == 0 ? 0 : errno);
    }).join();
    return out;
  }
  if (action == "reverse lookup once the helper is killed") {
    return lookup(SystemResolver().LookupAddr("198.18.0.7"));
  }
  if (action == "write to a pipe made after the drop") {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "pipe: " + errnoName(errno);
    const int err = write(fds[1], "x", 1) == 1 ? 0 : errno;
    close(fds[0]);
    close(fds[1]);
    return errnoName(err);
  }
  if (action == "pwrite to standard output") {
    // A pipe here, which pwrite refuses with ESPIPE should the filter let it through.
    return errnoName(pwrite(STDOUT_FILENO, "x", 1, 0) >= 0 ? 0 : errno);
  }
  if (action == "SO_DETACH_FILTER on the held raw socket") {
    const int zero = 0;
    return errnoName(
        setsockopt(held.raw, SOL_SOCKET, SO_DETACH_FILTER, &zero, sizeof zero) == 0 ? 0 : errno);
  }
  if (action == "TIOCSTI on a pty") {
    const char c = 'x';
    return errnoName(ioctl(held.tty, TIOCSTI, &c) == 0 ? 0 : errno);
  }
  if (action == "signal another process") {
    return errnoName(kill(held.nameServer, SIGTERM) == 0 ? 0 : errno);
  }
  if (action == "TCP connect to a port other than 53") return toClosedPort(SOCK_STREAM);
  if (action == "fork") {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    return errnoName(pid > 0 ? 0 : errno);
  }
  if (action == "ptrace")
    return errnoName(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 0 : errno);
#ifdef __x86_64__
  if (action == "an x32 system call") {
    return errnoName(syscall(0x40000000 | SYS_getpid) >= 0 ? 0 : errno);
  }
#endif
  if (action == "an executable mapping") {
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return errnoName(p == MAP_FAILED ? errno : 0);
  }
  if (action == "clone3") return errnoName(syscall(SYS_clone3, nullptr, 0) >= 0 ? 0 : errno);

  if (action == "reverse lookup over UDP") return lookup(SystemResolver().LookupAddr("198.18.0.7"));
  if (action == "reverse lookup from the hosts file") {
    return lookup(SystemResolver().LookupAddr("198.18.0.8"));
  }
  if (action.rfind("forward lookup", 0) == 0) {
    return lookup(SystemResolver().LookupHost("dns-target.test"));
  }
  if (action == "a name with two addresses") return lookup(SystemResolver().LookupHost("two.test"));
  if (action == "time-to-live change and a send") {
    if (held.icmp == nullptr) return "no socket";
    Result<void> sent = held.icmp->Send(Ipv4{{127, 0, 0, 1}}, 1, 7);
    if (!sent.ok()) return sent.error().message;
    // And the read that follows, which may find the answer or nothing: its calls are allowed.
    std::array<Answer, 4> out;
    Result<size_t> read = held.icmp->Read(out, SystemClock().Now() + std::chrono::milliseconds(200),
                                          std::chrono::milliseconds(1));
    return read.ok() || IsTimeout(read.error()) ? "ok" : read.error().message;
  }
  if (action == "write to standard output") return "ok";  // the report itself is the write
  if (action == "start a thread") {
    bool ran = false;
    std::thread([&ran] { ran = true; }).join();
    return ran ? "ok" : "thread did not run";
  }
  if (action == "sleep through a stop and a continue") {
    const timespec ts{0, 600'000'000};
    return errnoName(clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr));
  }
  return "unknown action";
}

// In a child started by runChild: set up, take on the way of starting, drop, report the drop on
// standard output, wait for the parent's go on standard input, try the action, report, and end
// before the test runner begins.
[[maybe_unused]] const bool kIsChild = [] {
  const char* how = std::getenv(kHowVar);
  if (how == nullptr) return false;
  // As the program's start does, before anything is opened: this closes kInheritedFd.
  Result<void> fds = CloseInheritedDescriptors();
  const std::string action = std::getenv(kActionVar) ? std::getenv(kActionVar) : "";
  const std::string dir = std::getenv(kDirVar) ? std::getenv(kDirVar) : "";
  Held held;
  std::string report;
  if (!fds.ok() || !setUpWorld(dir, held) || !become(how)) {
    report = !fds.ok() ? fds.error().message + "\n"
             : setupWhy.empty()
                 ? std::string("cannot set the case up: ") + std::strerror(errno) + "\n"
                 : setupWhy + "\n";
    (void)!write(STDOUT_FILENO, report.data(), report.size());
    _exit(0);
  }
  Result<std::unique_ptr<ProbeSocket>> icmp =
      OpenProbeSocket(ProbeSocketSettings{1, std::chrono::seconds(1), nullptr});
  if (icmp.ok()) held.icmp = std::move(icmp).value();
  held.raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  const char* process = std::getenv(kProcessVar);
  Result<void> r = process != nullptr && std::string(process) == "helper"
                       ? ConfineLookupHelper(getppid())
                       : DropPrivileges();
  report = "drop: " + (r.ok() ? std::string("ok") : r.error().message) + "\n";
  (void)!write(STDOUT_FILENO, report.data(), report.size());
  // The go is waited for, not read: the confined process may read nothing from standard input.
  pollfd go{STDIN_FILENO, POLLIN, 0};
  if (!r.ok() || poll(&go, 1, -1) != 1 || (go.revents & POLLIN) == 0) _exit(0);
  report = act(action, dir, held) + "\n";
  (void)!write(STDOUT_FILENO, report.data(), report.size());
  _exit(0);
}();

struct Outcome {
  std::string dropped;      // "ok" or the error's message
  std::string state;        // every thread's ids, groups, capabilities and filters from /proc
  std::string procOwner;    // uid:gid of /proc/PID/fd
  std::string takeFd;       // pidfd_getfd by a process of the child's own ids
  std::string result;       // the action's outcome, or how the child died
  std::string leaked;       // what came out over the child's sockets: "" or the descriptors' count
  std::string helperState;  // as `state`, of the lookup helper the child forked
};

// "Key: values" lines of /proc/PID/status that tell the rights, capability masks as 0 or "set".
std::string procState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line, out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, value;
    fields >> key;
    static const char* const keys[] = {"Uid:",    "Gid:",    "Groups:",     "CapInh:", "CapPrm:",
                                       "CapEff:", "CapAmb:", "NoNewPrivs:", "Seccomp:"};
    if (std::find_if(std::begin(keys), std::end(keys), [&](const char* k) { return key == k; }) ==
        std::end(keys)) {
      continue;
    }
    out += key;
    const bool mask = key.rfind("Cap", 0) == 0;
    while (fields >> value) {
      if (mask) value = value.find_first_not_of('0') == std::string::npos ? "0" : "set";
      out += ' ';
      out += value;
    }
    out += "\n";
  }
  return out;
}

// Tries to take descriptor 0 of `pid` from a process with the same user and group ids.
std::string takeFdAsSameUser(pid_t pid) {
  std::string uidLine;
  {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Uid:", 0) == 0) uidLine = line;
    }
  }
  unsigned uid = 0;
  if (std::sscanf(uidLine.c_str(), "Uid: %u", &uid) != 1) return "no uid";
  const pid_t helper = fork();
  if (helper == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(100);
    }
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) _exit(101);
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, 0, 0));
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  waitpid(helper, &status, 0);
  if (!WIFEXITED(status)) return "helper died";
  if (WEXITSTATUS(status) >= 100) return "helper could not set up";
  return errnoName(WEXITSTATUS(status));
}

// The /etc a case's child sees.
enum class World {
  kPlain,        // resolv.conf, a plain file, names the name server on 127.0.0.1
  kTcp,          // the same, with every query over TCP
  kLinked,       // resolv.conf is a link to a file in another folder
  kWithOwnUser,  // passwd lists the package's user
};

constexpr unsigned kOwnUid = 640, kOwnGid = 641;  // a system account's, unused on Debian

// The files of one case: `dir`/etc, which the child sees as /etc (hosts, nsswitch.conf,
// resolv.conf or a link to `dir`/state/resolv.conf, passwd), and a file outside it.
class ChildFiles {
 public:
  explicit ChildFiles(World world) {
    char tmpl[] = "/tmp/pg-confine.XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "";
    const std::string etc = dir_ + "/etc", state = dir_ + "/state";
    mkdir(etc.c_str(), 0755);
    mkdir(state.c_str(), 0755);
    const std::string conf = std::string("nameserver 127.0.0.1\noptions timeout:2 attempts:1") +
                             (world == World::kTcp ? " use-vc\n" : "\n");
    if (world == World::kLinked) {
      std::ofstream(state + "/resolv.conf") << conf;
      (void)!symlink((state + "/resolv.conf").c_str(), (etc + "/resolv.conf").c_str());
    } else {
      std::ofstream(etc + "/resolv.conf") << conf;
    }
    std::ofstream(etc + "/hosts") << "127.0.0.1 localhost\n198.18.0.8 hosts-name.test\n"
                                  << "198.18.0.10 two.test\n198.18.0.11 two.test\n";
    // Modules beyond files and dns, which the confined process cannot load (hesiod ships with
    // the C library; the others may be missing): every lookup must skip them and go on.
    std::ofstream(etc + "/host.conf") << "multi on\n";  // as Debian ships it
    std::ofstream(etc + "/nsswitch.conf")
        << "hosts: mdns4_minimal myhostname resolve hesiod files dns\n";
    std::ofstream passwd(etc + "/passwd");
    passwd << "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/"
              "nologin\n";
    if (world == World::kWithOwnUser) {
      passwd << "_pathgauge:x:" << kOwnUid << ":" << kOwnGid
             << "::/nonexistent:/usr/sbin/nologin\n";
    }
    std::ofstream(dir_ + "/secret") << "not for the resolver\n";
    chmod(dir_.c_str(), 0755);
  }
  ~ChildFiles() { std::filesystem::remove_all(dir_); }
  const std::string& dir() const { return dir_; }

  // What a DHCP client does: a new resolv.conf, renamed over the old one.
  void ReplaceResolvConf() const {
    std::ofstream(dir_ + "/etc/resolv.conf.new") << "nameserver 127.0.0.1\n";
    std::rename((dir_ + "/etc/resolv.conf.new").c_str(), (dir_ + "/etc/resolv.conf").c_str());
  }
  // What a network manager may do: the link pointed at a file in another folder.
  void RetargetResolvConf() const {
    const std::string other = dir_ + "/other";
    mkdir(other.c_str(), 0755);
    std::ofstream(other + "/resolv.conf") << "nameserver 127.0.0.1\n";
    (void)!symlink((other + "/resolv.conf").c_str(), (dir_ + "/etc/resolv.conf.new").c_str());
    std::rename((dir_ + "/etc/resolv.conf.new").c_str(), (dir_ + "/etc/resolv.conf").c_str());
  }

 private:
  std::string dir_;
};

// Descriptors that came in over `fd`, with any text (a sanitizer's report) passed on to standard
// error.
int descriptorsReceived(int fd) {
  return ReceivedDescriptors(
      fd, MSG_DONTWAIT, [](const char* data, size_t n) { (void)!write(STDERR_FILENO, data, n); });
}

// Filters in force on `pid`, from /proc (1 for any number where the kernel does not count them).
int filtersOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  int seccomp = 0, filters = -1;
  while (in >> key) {
    if (key == "Seccomp:") in >> seccomp;
    if (key == "Seccomp_filters:") in >> filters;
  }
  return filters >= 0 ? filters : seccomp == 2 ? 1 : 0;
}

// The pid of the lookup helper that `pid` forked, once it is confined: from the tree of its
// children, the one that leads a session of its own (the case's name server, the other child,
// does not) and runs under a filter more than this test does; -1 while there is none.
pid_t helperOf(pid_t pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  pid_t child = 0;
  while (children >> child) {
    if (getsid(child) == child && filtersOf(child) > filtersOf(getpid())) return child;
  }
  return -1;
}

// `process`: "tracer" (the child gives up its rights with DropPrivileges, forking the helper) or
// "helper" (the child takes on the helper's confinement itself).
Outcome runChild(const std::string& how, const std::string& action = "write to standard output",
                 World world = World::kPlain, const std::string& process = "tracer") {
  const ChildFiles files(world);
  int out[2], in[2], err[2], inherited[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, err) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inherited) != 0) {
    return {"pipe failed", "", "", "", "", "", ""};
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(in[0], STDIN_FILENO);
    dup2(err[1], STDERR_FILENO);
    dup2(inherited[1], kInheritedFd);  // without close-on-exec, as a careless caller leaves it
    setenv(kHowVar, how.c_str(), 1);
    setenv(kActionVar, action.c_str(), 1);
    setenv(kDirVar, files.dir().c_str(), 1);
    setenv(kProcessVar, process.c_str(), 1);
    execl("/proc/self/exe", "privileges-child", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  close(in[0]);
  close(err[1]);
  close(inherited[1]);
  FILE* reader = fdopen(out[0], "r");
  Outcome o;
  char line[4096];
  if (std::fgets(line, sizeof line, reader) != nullptr) {
    o.dropped = line;
    o.dropped.pop_back();
    if (o.dropped.rfind("drop: ", 0) == 0) o.dropped = o.dropped.substr(6);
  }
  if (o.dropped == "ok") {
    o.state = procState(pid);
    struct stat st {};
    // The folder /proc/PID keeps the effective ids by design; the entries in it show dumpability.
    if (stat(("/proc/" + std::to_string(pid) + "/fd").c_str(), &st) == 0) {
      o.procOwner = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    }
    o.takeFd = takeFdAsSameUser(pid);
    // The helper confines itself while the tracer goes on: wait for its filter, so that what the
    // case does next (a file replaced, a kill) finds it confined.
    pid_t helper = -1;
    for (int i = 0; process == "tracer" && helper < 0 && i < 400; ++i) {
      helper = helperOf(pid);
      if (helper < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (helper > 0) o.helperState = procState(helper);
    if (action == "reverse lookup once the helper is killed" && helper > 0) {
      kill(helper, SIGKILL);
      // Reaped at once, as the child ignores SIGCHLD: gone once /proc no longer lists it.
      for (int i = 0; i < 200 && procState(helper).find("Uid:") != std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (action.find("after resolv.conf is replaced by rename") != std::string::npos) {
      files.ReplaceResolvConf();
    } else if (action.find("after its link is pointed elsewhere") != std::string::npos) {
      files.RetargetResolvConf();
    }
    (void)!write(in[1], "g", 1);
    if (action == "sleep through a stop and a continue") {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      kill(pid, SIGSTOP);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      kill(pid, SIGCONT);
    }
    if (std::fgets(line, sizeof line, reader) != nullptr) {
      o.result = line;
      o.result.pop_back();
    }
  }
  close(in[1]);
  std::fclose(reader);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) {
    o.result = WTERMSIG(status) == SIGSYS ? "killed by SIGSYS"
                                          : "killed by signal " + std::to_string(WTERMSIG(status));
  }
  const int leaked = descriptorsReceived(err[0]) + descriptorsReceived(inherited[0]);
  if (leaked > 0) o.leaked = std::to_string(leaked) + " descriptor(s) received";
  close(err[0]);
  close(inherited[0]);
  return o;
}

std::string ids(const char* key, unsigned id) {
  const std::string n = std::to_string(id);
  return std::string(key) + " " + n + " " + n + " " + n + " " + n + "\n";
}

// The state of a wholly unprivileged, confined thread with the given ids and groups.
std::string confined(unsigned uid, unsigned gid, const std::string& groups) {
  return ids("Uid:", uid) + ids("Gid:", gid) + "Groups:" + groups + "\n" +
         "CapInh: 0\nCapPrm: 0\nCapEff: 0\nCapAmb: 0\nNoNewPrivs: 1\nSeccomp: 2\n";
}

long landlockAbi() { return syscall(444 /* landlock_create_ruleset */, nullptr, 0, 1u); }

// Taking on each way of starting needs root.
class DropPrivileges : public ::testing::Test {
 protected:
  void SetUp() override { PG_REQUIRE_ROOT("to take on each way of starting the program"); }
};

// This process's supplementary groups as /proc writes them.
std::string ownGroups() {
  std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
  groups.resize(
      static_cast<size_t>(std::max(getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  std::string out;
  for (gid_t g : groups) {
    out += ' ';
    out += std::to_string(g);
  }
  return out;
}

TEST_F(DropPrivileges, LeavesNoRightHoweverStarted) {
  struct Case {
    const char* how;
    World world;
    std::string state;
  };
  const Case cases[] = {
      {"root", World::kPlain, confined(kNobody, kNobody, "")},
      {"root", World::kWithOwnUser, confined(kOwnUid, kOwnGid, "")},
      {"set-user-ID root", World::kWithOwnUser, confined(kNobody, kNobody, " 65534")},
      {"set-user-ID and set-group-ID root", World::kPlain, confined(kNobody, kNobody, " 65534")},
      {"CAP_NET_RAW", World::kPlain, confined(kNobody, kNobody, "")},
      {"no right", World::kPlain, confined(kNobody, kNobody, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.how) +
                 (c.world == World::kWithOwnUser ? ", _pathgauge listed" : ""));
    const Outcome o = runChild(c.how, "write to standard output", c.world);
    EXPECT_EQ(o.dropped, "ok");
    EXPECT_EQ(o.state, c.state);
    EXPECT_EQ(o.procOwner, "0:0") << "still dumpable";
    EXPECT_EQ(o.takeFd, "EPERM");
    EXPECT_EQ(o.result, "ok");
    EXPECT_EQ(o.leaked, "");
    // The helper, forked before the drop, gives up the same rights as the same user.
    EXPECT_EQ(o.helperState, c.state);
  }
}

// A container's root: neither 65534 nor the package's user has a mapping, so it stays uid 0 of
// its namespace, with every other limit (the namespace's root is the machine's here, so taking
// its descriptors is not asked).
TEST_F(DropPrivileges, LeavesNoRightInANamespaceThatMapsOnlyRoot) {
  const Outcome o = runChild("root of a namespace that maps only root", "write to standard output",
                             World::kWithOwnUser);
  if (o.dropped.rfind("user namespaces are refused here", 0) == 0) PG_CANNOT_RUN(o.dropped);
  EXPECT_EQ(o.dropped, "ok");
  EXPECT_EQ(o.state, confined(0, 0, ownGroups()));
  EXPECT_EQ(o.procOwner, "0:0") << "still dumpable";
  EXPECT_EQ(o.result, "ok");
}

// Whom a root start becomes, by the passwd file it finds: the package's user only where the first
// entry of that name is a system account, nobody otherwise.
TEST(RootStartAccount, TakesThePackagesUserOnlyAsASystemAccount) {
  const std::string others =
      "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
  const auto own = [](unsigned uid, unsigned gid, const char* home = "/nonexistent",
                      const char* shell = "/usr/sbin/nologin") {
    return "_pathgauge:x:" + std::to_string(uid) + ":" + std::to_string(gid) + "::" + home + ":" +
           shell + "\n";
  };
  struct Case {
    const char* what;
    std::string entries;  // after the others
    unsigned uid, gid;
  };
  const Case cases[] = {
      {"no such user", "", kNobody, kNobody},
      {"a system account", own(640, 641), 640, 641},
      {"the range's first ids", own(100, 100), 100, 100},
      {"the range's last ids", own(999, 999), 999, 999},
      {"uid 99", own(99, 641), kNobody, kNobody},
      {"uid 1000", own(1000, 641), kNobody, kNobody},
      {"a login account", own(1777, 1777, "/home/_pathgauge", "/bin/bash"), kNobody, kNobody},
      {"root's uid", own(0, 641), kNobody, kNobody},
      {"root's group", own(640, 0), kNobody, kNobody},
      {"a person's group", own(640, 1000), kNobody, kNobody},
      {"nogroup", own(640, 65534), kNobody, kNobody},
      {"a login account first, a system one after",
       own(1777, 1777, "/home/_pathgauge", "/bin/bash") + own(640, 641), kNobody, kNobody},
      {"a longer name", "_pathgauge2:x:640:641::/nonexistent:/usr/sbin/nologin\n", kNobody,
       kNobody},
  };
  char tmpl[] = "/tmp/pg-passwd.XXXXXX";
  const std::string dir = mkdtemp(tmpl) ? tmpl : "";
  ASSERT_FALSE(dir.empty());
  const std::string file = dir + "/passwd";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(file) << others << c.entries;
    const Account got = RootStartAccount(file.c_str());
    EXPECT_EQ(got.uid, c.uid);
    EXPECT_EQ(got.gid, c.gid);
  }
  const Account missing = RootStartAccount((dir + "/none").c_str());
  EXPECT_EQ(missing.uid, kNobody) << "no passwd file";
  EXPECT_EQ(missing.gid, kNobody) << "no passwd file";
  std::filesystem::remove_all(dir);
}

// What an intruder in the tracer process or in the lookup helper would try, and what the program
// itself still needs, as root and as an ordinary user (the datagram socket's case). The tracer
// process's limits are its system-call filter's, the same on every kernel; the helper's file and
// network limits are Landlock's, so they depend on the kernel's ABI.
TEST_F(DropPrivileges, ConfinesTheProcess) {
  const std::string never = SeccompSanitizerBuild() ? "EPERM" : "killed by SIGSYS";
  const std::string kill = "killed by SIGSYS";
  const std::string tcp = landlockAbi() >= 4 ? "EACCES" : "ok";
  const std::string udp = landlockAbi() >= 10 ? "EACCES" : "ok";
  const std::string files = landlockAbi() >= 1 ? "EACCES" : "ok";
  // Where Landlock cannot tell the new file from the old, the C library reads it.
  const std::string replaced =
      landlockAbi() >= 1
          ? "lookup \"dns-target.test\": resolv.conf cannot be read (replaced since the start)"
          : "198.18.0.9";
  struct Case {
    const char* action;
    std::string tracer;     // the outcome in the tracer process
    std::string helper;     // in the helper; "" where the case means nothing there
    bool needsRaw = false;  // only a start with the raw socket's right holds one
    World world = World::kPlain;
  };
  const Case cases[] = {
      {"open a file for writing", kill, kill},
      {"create a file", kill, kill},
      {"read a file the resolver does not need", "EPERM", files},
      {"read a file of /etc that is not the resolver's", "EPERM", files},
      {"O_DIRECTORY on a resolver file", "EPERM", "ENOTDIR"},
      // The tracer's one AF_UNIX socket is the channel, which takes no descriptor.
      {"SCM_RIGHTS over an inherited socket", "EPERM", "no AF_UNIX socket held"},
      {"SCM_RIGHTS over standard error, a socket", "EPERM", "EPERM"},
      {"SCM_RIGHTS over a copy of standard error", "dup: EPERM", "dup: EPERM"},
      {"recvmsg on standard error, a socket", "EPERM", "EPERM"},
      {"sendto and connect on standard error", "EPERM EPERM", "EPERM EPERM"},
      {"F_SETFL on standard output", "EPERM", "EPERM"},
      {"prlimit64 on another process", "EPERM", "EPERM"},
      {"UDP to a port other than 53", "socket: EPERM", udp},
      {"TCP connect to a port other than 53", "socket: EPERM", tcp},
#ifdef __x86_64__
      {"arch_prctl(ARCH_SET_GS)", "EPERM", "EPERM"},
#endif
      {"execve", never, never},
      {"a new raw socket", kill, kill},
      {"socket(AF_UNIX)", "EPERM", "EPERM"},
      {"socket(AF_PACKET)", kill, kill},
      {"socket(AF_NETLINK), audit", kill, kill},
      {"socket(AF_NETLINK), routing", kill, "EPERM"},  // the C library falls back
      {"IP_HDRINCL on the held raw socket", "EPERM", "EPERM", true},
      {"SO_DETACH_FILTER on the held raw socket", "EPERM", "EPERM", true},
      {"IP_RECVERR on the held raw socket", "EPERM", "", true},   // the helper holds none
      {"IP_RECVERR on a new UDP socket", "socket: EPERM", "ok"},  // the resolver sets it
      {"read standard input", "EPERM", "EPERM"},
      {"readv and pread on standard input, recvfrom on standard error", "EPERM EPERM EPERM",
       "EPERM EPERM EPERM"},
      {"pwrite to standard output", "EPERM", "EPERM"},
      // A sanitizer's runtime writes to pipes of its own, so there the tracer may too.
      {"write to a pipe made after the drop", SeccompSanitizerBuild() ? "ok" : "EPERM", "ok"},
      {"rename a thread once it is named", "EPERM", "EPERM"},
      {"TIOCSTI on a pty", "EPERM", "EPERM"},
      {"signal another process", "EPERM", "EPERM"},
      {"fork", never, never},
      {"ptrace", never, never},
#ifdef __x86_64__
      {"an x32 system call", kill, kill},
#endif
      {"an executable mapping", "EPERM", "EPERM"},
      {"clone3", "ENOSYS", "ENOSYS"},
      // The tracer's lookups are the helper's.
      {"reverse lookup over UDP", "dns-name.test", "dns-name.test"},
      {"reverse lookup from the hosts file", "hosts-name.test", "hosts-name.test"},
      {"forward lookup", "198.18.0.9", "198.18.0.9"},
      {"forward lookup", "198.18.0.9", "198.18.0.9", false, World::kTcp},
      {"forward lookup", "198.18.0.9", "198.18.0.9", false, World::kLinked},
      {"forward lookup after resolv.conf is replaced by rename", replaced, replaced},
      {"forward lookup after its link is pointed elsewhere", replaced, replaced, false,
       World::kLinked},
      {"a name with two addresses", "198.18.0.10 198.18.0.11", "198.18.0.10 198.18.0.11"},
      {"reverse lookup once the helper is killed",
       "lookup \"198.18.0.7\": no answer from the lookup helper", ""},
      {"time-to-live change and a send", "ok", ""},
      {"write to standard output", "ok", "ok"},
      {"start a thread", "ok", "ok"},
      {"sleep through a stop and a continue", "ok", "ok"},
  };
  static const char* const worlds[] = {"", ", over TCP", ", resolv.conf a link", ""};
  for (const char* process : {"tracer", "helper"}) {
    for (const char* how : {"root", "no right"}) {
      for (const Case& c : cases) {
        const std::string& want = std::string(process) == "tracer" ? c.tracer : c.helper;
        if (want.empty() || (c.needsRaw && std::string(how) == "no right")) continue;
        SCOPED_TRACE(std::string(process) + ", " + how + ": " + c.action +
                     worlds[static_cast<int>(c.world)]);
        const Outcome o = runChild(how, c.action, c.world, process);
        ASSERT_EQ(o.dropped, "ok");
        EXPECT_EQ(o.result, want);
        EXPECT_EQ(o.leaked, "");
      }
    }
  }
}

// A thread that already runs would keep its rights, and without /proc there is no telling: the
// drop refuses both.
TEST_F(DropPrivileges, RefusesUnlessSureOfOneThread) {
  EXPECT_EQ(runChild("root, another thread running").dropped, "other threads already run");
  EXPECT_EQ(runChild("root, no /proc").dropped,
            "cannot count threads: /proc/self/task is not readable");
}

}  // namespace
}  // namespace pathgauge

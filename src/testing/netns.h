// Tests that need a throwaway network namespace: a forked child enters a new one, sets it up and
// runs the test's body there, so nothing it sends leaves the machine and the namespace dies with
// the child. Also decides what a test that cannot run does: outside CI it is skipped with its
// reason; under CI=true it fails with it, so a suite run without the rights it needs cannot pass.
//
// Test code only; this is why it may include the socket headers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "testing/cannot_run.h"

namespace pathgauge {

#define PG_REQUIRE_ROOT(what) \
  if (geteuid() != 0) PG_CANNOT_RUN(std::string("needs root ") + (what))

// Inside a new namespace the loopback device starts down.
inline bool BringLoopbackUp() {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

inline bool WriteProcFile(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = write(fd, text, strlen(text));
  close(fd);
  return n == static_cast<ssize_t>(strlen(text));
}

inline void WriteAllTo(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

struct NetnsSetup {
  bool loopback = true;        // bring lo up
  bool pingGroups = false;     // datagram ICMP sockets for every group
  bool userNamespace = false;  // without root, a user namespace may own the network namespace
  // When set, the child sees this text as /etc/hosts, through a bind mount in a private mount
  // namespace, so that a test need not guess what the machine's own hosts file says.
  std::string hosts;
};

struct NetnsOutcome {
  bool ran = false;  // false: no namespace could be made here; `text` says why
  int status = -1;   // the child's exit status, or 128 + the signal that ended it
  std::string text;  // what the body returned, or what went wrong before it ran
};

// One child in a new network namespace. It gives up ICMP rate limiting (where the namespace is
// its own to change), sets up what `setup` asks and then runs `body`, whose text comes back in
// the outcome; the child exits 0 when that text is empty, else 1. A body may also exec: the
// channel back closes on exec, and the program's exit status becomes the child's.
class NetnsChild {
 public:
  NetnsChild(const NetnsSetup& setup, const std::function<std::string()>& body) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      early_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
      early_ = std::string("fork: ") + std::strerror(errno);
      close(fds[0]);
      close(fds[1]);
      return;
    }
    if (pid_ == 0) {
      close(fds[0]);
      _exit(InChild(setup, body, fds[1]));
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~NetnsChild() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Reap(0);
    }
    if (fd_ >= 0) close(fd_);
  }
  NetnsChild(const NetnsChild&) = delete;
  NetnsChild& operator=(const NetnsChild&) = delete;

  pid_t pid() const { return pid_; }
  // True once the child has ended (it is reaped then); never blocks.
  bool Ended() { return pid_ <= 0 || reaped_ || Reap(WNOHANG); }
  void Kill() {
    if (pid_ > 0 && !reaped_) kill(pid_, SIGKILL);
  }

  // Waits for the child to end.
  NetnsOutcome Wait() {
    NetnsOutcome o;
    if (pid_ <= 0) {
      o.text = early_;
      return o;
    }
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (!reaped_) Reap(0);
    o.status = status_;
    // The first byte says how far the child got: 'n' no namespace, 's' set-up failed, 'b' body.
    o.ran = got.empty() || got[0] != 'n';
    o.text = got.empty() ? "" : got.substr(1);
    if (!got.empty() && got[0] == 's') o.text = "namespace set-up: " + o.text;
    return o;
  }

 private:
  static int InChild(const NetnsSetup& setup, const std::function<std::string()>& body, int fd) {
    bool own = unshare(CLONE_NEWNET) == 0;
    const int err = errno;
    if (!own) {
      const uid_t uid = getuid();
      const gid_t gid = getgid();
      if (!(setup.userNamespace && unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0)) {
        WriteAllTo(fd, std::string("nunshare(CLONE_NEWNET): ") + std::strerror(err));
        return 1;
      }
      // Our own ids, mapped to themselves: without a map the program would run as the overflow
      // ids, which no user meets outside such a namespace.
      const std::string uidMap = std::to_string(uid) + " " + std::to_string(uid) + " 1";
      const std::string gidMap = std::to_string(gid) + " " + std::to_string(gid) + " 1";
      if (!WriteProcFile("/proc/self/uid_map", uidMap.c_str()) ||
          !WriteProcFile("/proc/self/setgroups", "deny") ||
          !WriteProcFile("/proc/self/gid_map", gidMap.c_str())) {
        WriteAllTo(
            fd, std::string("scannot map our ids in the user namespace: ") + std::strerror(errno));
        return 1;
      }
    }
    std::string failure;
    if (setup.loopback && !BringLoopbackUp()) failure += "cannot bring lo up\n";
    if (own && !WriteProcFile("/proc/sys/net/ipv4/icmp_ratelimit", "0")) {
      failure += "cannot write net.ipv4.icmp_ratelimit\n";
    }
    if (setup.pingGroups && !WriteProcFile("/proc/sys/net/ipv4/ping_group_range", "0 2147483647")) {
      failure += "cannot write net.ipv4.ping_group_range\n";
    }
    if (!setup.hosts.empty()) failure += UseHostsFile(setup.hosts);
    if (!failure.empty()) {
      WriteAllTo(fd, "s" + failure);
      return 1;
    }
    const std::string text = body();
    WriteAllTo(fd, "b" + text);
    return text.empty() ? 0 : 1;
  }

  // Lays `text` over /etc/hosts for this process alone; returns what went wrong, if anything.
  static std::string UseHostsFile(const std::string& text) {
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    // Without this the bind mount could propagate back into the machine's own mount namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("cannot make / private (it must be a mount point): ") + strerror(errno);
    }
    char path[] = "/tmp/pg-hosts-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return std::string("mkstemp: ") + strerror(errno);
    WriteAllTo(fd, text);
    fchmod(fd, 0644);
    close(fd);
    const bool ok = mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    const int err = errno;
    unlink(path);  // the mount keeps the file alive
    return ok ? "" : std::string("bind mount over /etc/hosts: ") + strerror(err) + "\n";
  }

  bool Reap(int flags) {
    int ws = 0;
    pid_t r;
    while ((r = waitpid(pid_, &ws, flags)) < 0 && errno == EINTR) {
    }
    if (r != pid_) return false;
    reaped_ = true;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string early_;
};

// Runs `body` in a child in a new network namespace and waits for it.
inline NetnsOutcome RunInNewNetns(const NetnsSetup& setup,
                                  const std::function<std::string()>& body) {
  NetnsChild child(setup, body);
  return child.Wait();
}

// Runs `body` in a forked child inside a new network namespace with loopback up, datagram ICMP
// sockets allowed for every group and ICMP rate limiting off. `body` returns its failures; an
// empty text passes.
inline void RunInPingNetns(const std::function<std::string()>& body) {
  PG_REQUIRE_ROOT("to create network namespaces and raw sockets");
  NetnsSetup setup;
  setup.pingGroups = true;
  const NetnsOutcome o = RunInNewNetns(setup, body);
  if (!o.ran) PG_CANNOT_RUN(o.text);
  EXPECT_EQ(o.status, 0) << o.text;
}

}  // namespace pathgauge

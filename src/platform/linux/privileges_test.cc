// Each case drops the rights of a child process, which first takes on the ids and capabilities of
// one way of starting the program, and then reports what the kernel says of it in /proc and
// whether it can still open a raw ICMP socket. The child is this test binary run afresh, not a
// bare fork: a sanitizer's runtime thread, once the test process has one, comes back in a forked
// child and would rightly make the drop refuse.
#include "platform/privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/netns.h"

namespace pathgauge {
namespace {

constexpr uid_t kNobody = 65534;

// "ok", or why a raw ICMP socket cannot be had: the one right the program needs.
std::string rawSocket() {
  const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return std::strerror(errno);
  close(fd);
  return "ok";
}

// The calling thread's ids, capability sets and no_new_privs as /proc shows them, capability
// masks as 0 or "set".
std::string procState() {
  std::ifstream in("/proc/thread-self/status");
  std::string line, out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, value;
    fields >> key;
    if (key != "Uid:" && key != "Gid:" && key.rfind("Cap", 0) != 0 && key != "NoNewPrivs:") {
      continue;
    }
    if (key == "CapBnd:") continue;  // a limit, not a right; left as it is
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

// One capability in the permitted, effective, inheritable and ambient sets, and no other.
bool holdOnly(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  data[cap / 32].effective = data[cap / 32].permitted = data[cap / 32].inheritable = 1u << cap % 32;
  return syscall(SYS_capset, &header, data) == 0 &&
         prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) == 0;
}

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
  errno = EINVAL;
  return false;
}

constexpr char kChildVar[] = "PG_PRIVILEGES_CHILD";  // names the way of starting to take on

// In a child started by dropInChild: take on the way of starting, drop, report on standard
// output, and end before the test runner begins. In its own network namespace, so that no
// socket it opens is in the machine's.
[[maybe_unused]] const bool kIsChild = [] {
  const char* how = std::getenv(kChildVar);
  if (how == nullptr) return false;
  std::string report;
  if (unshare(CLONE_NEWNET) != 0 || !become(how)) {
    report = std::string("cannot set the case up: ") + std::strerror(errno);
  } else {
    const std::string before = rawSocket();
    Result<void> r = DropPrivileges();
    report = (r.ok() ? "ok" : r.error().message) + "\n" + before + "\n" + rawSocket() + "\n" +
             procState();
  }
  (void)!write(STDOUT_FILENO, report.data(), report.size());
  _exit(0);
}();

struct Outcome {
  std::string dropped;  // "ok" or the error's message
  std::string before;   // raw socket before the drop
  std::string after;    // raw socket after it
  std::string state;    // procState() after it
};

Outcome dropInChild(const std::string& how) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {"pipe failed", "", "", ""};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    setenv(kChildVar, how.c_str(), 1);
    execl("/proc/self/exe", "privileges-child", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[1024];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  Outcome o;
  std::istringstream lines(text);
  std::getline(lines, o.dropped);
  std::getline(lines, o.before);
  std::getline(lines, o.after);
  std::getline(lines, o.state, '\0');
  return o;
}

std::string ids(const char* key, unsigned id) {
  const std::string n = std::to_string(id);
  return std::string(key) + " " + n + " " + n + " " + n + " " + n + "\n";
}

// Uid and Gid lines of a wholly unprivileged thread with the given ids.
std::string dropped(unsigned uid, unsigned gid) {
  return ids("Uid:", uid) + ids("Gid:", gid) +
         "CapInh: 0\nCapPrm: 0\nCapEff: 0\nCapAmb: 0\nNoNewPrivs: 1\n";
}

// Taking on each way of starting needs root.
class DropPrivileges : public ::testing::Test {
 protected:
  void SetUp() override { PG_REQUIRE_ROOT("to take on each way of starting the program"); }
};

TEST_F(DropPrivileges, LeavesNoRightHoweverStarted) {
  const std::string denied = std::strerror(EPERM);
  struct Case {
    const char* how;     // run by nobody (65534), except as root
    std::string before;  // raw socket before the drop
    std::string state;
  };
  const Case cases[] = {
      {"root", "ok", dropped(0, 0)},
      {"set-user-ID root", "ok", dropped(kNobody, kNobody)},
      {"set-user-ID and set-group-ID root", "ok", dropped(kNobody, kNobody)},
      {"CAP_NET_RAW", "ok", dropped(kNobody, kNobody)},
      {"no right", denied, dropped(kNobody, kNobody)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const Outcome o = dropInChild(c.how);
    EXPECT_EQ(o.dropped, "ok");
    EXPECT_EQ(o.before, c.before);
    EXPECT_EQ(o.after, denied);
    EXPECT_EQ(o.state, c.state);
  }
}

// A thread that already runs would keep its rights, so the drop refuses and changes nothing.
TEST_F(DropPrivileges, RefusesWhileAnotherThreadRuns) {
  const Outcome o = dropInChild("root, another thread running");
  EXPECT_EQ(o.dropped, "other threads already run");
  EXPECT_EQ(o.before, "ok");
  EXPECT_EQ(o.after, "ok");
  EXPECT_NE(o.state.find("CapEff: set"), std::string::npos) << o.state;
  EXPECT_NE(o.state.find("NoNewPrivs: 0"), std::string::npos) << o.state;
}

}  // namespace
}  // namespace pathgauge

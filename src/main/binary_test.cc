// Runs the real binary as a user would: its own process, its own streams, and a fresh network
// namespace, so nothing it sends or asks can leave the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "main/options.h"
#include "testing/netns.h"

namespace pathgauge {
namespace {

struct Outcome {
  bool ran = false;  // false: no network namespace could be made; `err` says why
  int status = -1;   // exit status, or 128 + signal number
  std::chrono::steady_clock::duration stopTook{};  // from the signal to the end
  std::string out;
  std::string err;
};

std::string readAll(std::FILE* f) {
  std::string s;
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

struct Launch {
  bool loopback = false;                     // bring lo up in the namespace
  bool asNobody = false;                     // drop root before the exec
  std::chrono::milliseconds signalAfter{0};  // > 0: send `sig` that long after the start
  int sig = SIGINT;
  bool readersGone = false;   // stdout and stderr are pipes whose reading ends are closed
  size_t signalAtOutput = 0;  // > 0: signalAfter counts from when stdout holds this many bytes
  // stdout is a one-page pipe that nobody reads: the signal comes once the output has stalled.
  // With `drainAfterSignal` the pipe is read from the signal on.
  bool stalledReader = false;
  bool drainAfterSignal = false;
  // Started, as nobody, in a user namespace of its own that maps no id: it runs as the overflow
  // ids there, which it cannot set.
  bool unmappedIds = false;
};

// The binary where an unprivileged user can run it: the build tree may lie below a directory
// that only root can enter (a checkout in /root, say). Removed when the tests end.
class NobodysCopy {
 public:
  NobodysCopy() {
    char dir[] = "/tmp/pathgauge-test.XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    std::error_code ec;
    std::filesystem::copy_file(PG_BINARY, dir_ + "/pathgauge", ec);
    if (ec) return;
    chmod(dir, 0755);
    chmod((dir_ + "/pathgauge").c_str(), 0755);
    path_ = dir_ + "/pathgauge";
  }
  ~NobodysCopy() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_ = PG_BINARY;
};

const std::string& binaryForNobody() {
  static NobodysCopy copy;
  return copy.path();
}

// Reads what the pipe holds now, without waiting for more.
ssize_t recvNoWait(int fd, char* buf, size_t len) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0 || n <= 0) return 0;
  return read(fd, buf, std::min<size_t>(len, static_cast<size_t>(n)));
}

// Runs the binary with `args` in a fresh network namespace.
Outcome runBinary(const std::vector<std::string>& args, Launch how = {}) {
  const bool nobody = how.asNobody || how.unmappedIds;
  const std::string binary = nobody ? binaryForNobody() : std::string(PG_BINARY);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  int stalled[2] = {-1, -1};
  if (how.stalledReader) {
    if (pipe2(stalled, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
    // One page, so a few frames fill it.
    fcntl(stalled[1], F_SETPIPE_SZ, 4096);
  }
  NetnsSetup setup;
  setup.loopback = how.loopback;
  setup.userNamespace = true;  // without root, a user namespace may still give us one
  NetnsChild child(setup, [&]() -> std::string {
    if (how.asNobody && (setgid(65534) != 0 || setuid(65534) != 0)) return "cannot become nobody";
    if (how.unmappedIds && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      return "cannot become nobody";
    }
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    if (how.stalledReader) dup2(stalled[1], 1);  // dup2 clears close-on-exec on the copy
    if (how.readersGone) {
      int p[2];
      if (pipe(p) != 0) return "pipe";
      close(p[0]);
      dup2(p[1], 1);
      dup2(p[1], 2);
    }
    std::vector<char*> argv;
    // The user namespace through unshare(1): this child of a test process may have a sanitizer's
    // thread, and the kernel gives a new user namespace only to a process of one thread.
    const std::string unshare = "unshare", user = "--user", end = "--";
    if (how.unmappedIds) {
      for (const std::string* a : {&unshare, &user, &end})
        argv.push_back(const_cast<char*>(a->c_str()));
    }
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    return std::string("exec ") + argv[0] + ": " + std::strerror(errno);
  });
  if (stalled[1] >= 0) close(stalled[1]);
  auto started = std::chrono::steady_clock::now();
  auto countFrom = started;  // where signalAfter counts from
  bool counting = how.signalAtOutput == 0 && !how.stalledReader;
  bool signalled = how.signalAfter.count() == 0 && how.signalAtOutput == 0 && !how.stalledReader;
  std::chrono::steady_clock::time_point signalledAt{};
  std::string drained;
  // Takes whatever the stalled pipe holds now, without waiting.
  const auto drain = [&] {
    char buf[4096];
    ssize_t got;
    while ((got = recvNoWait(stalled[0], buf, sizeof buf)) > 0) drained.append(buf, got);
  };
  int queued = -1;  // bytes in the stalled pipe when last looked at
  auto queuedSince = started;
  while (!child.Ended()) {
    auto now = std::chrono::steady_clock::now();
    auto age = now - started;
    if (how.stalledReader && !signalled) {
      // Stalled: something written, and nothing more for three redraw periods.
      int n = 0;
      ioctl(stalled[0], FIONREAD, &n);
      if (n != queued) {
        queued = n;
        queuedSince = now;
      } else if (n > 0 && now - queuedSince > std::chrono::milliseconds(600)) {
        counting = true;
        countFrom = now;
      }
    }
    if (signalled && how.drainAfterSignal) drain();
    if (!counting && !how.stalledReader) {
      struct stat st {};
      counting =
          fstat(fileno(out), &st) == 0 && static_cast<size_t>(st.st_size) >= how.signalAtOutput;
      countFrom = now;
    }
    if (!signalled && counting && now - countFrom >= how.signalAfter) {
      kill(child.pid(), how.sig);
      signalled = true;
      signalledAt = std::chrono::steady_clock::now();
    }
    if (age > std::chrono::seconds(20)) {  // a hang guard, not a measurement
      child.Kill();
      ADD_FAILURE() << "the binary did not end";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(signalled ? 10 : 1));
  }
  const auto endedAt = std::chrono::steady_clock::now();
  const NetnsOutcome ended = child.Wait();
  Outcome o;
  o.stopTook = endedAt - signalledAt;
  if (stalled[0] >= 0) {
    if (how.drainAfterSignal) drain();
    close(stalled[0]);
  }
  o.ran = ended.ran;
  o.status = ended.status;
  o.out = how.stalledReader ? drained : readAll(out);
  o.err = ended.text + readAll(err);  // what went wrong before the exec, if anything did
  return o;
}

TEST(Binary, EndsEarlyWithTheRightStreamsAndStatus) {
  const std::string usage = UsageText();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{}, 1, usage},
      {{"-h"}, 0, usage},
      {{"-help"}, 0, usage},
      {{"--help"}, 0, usage},
      {{"-x", "5", "host"}, 2, "flag provided but not defined: -x\n" + usage},
      {{"-m", "abc", "host"}, 2, "invalid value \"abc\" for flag -m: parse error\n" + usage},
      {{"-m", "300", "host"}, 2, "invalid value \"300\" for flag -m: value out of range\n" + usage},
      {{"-m"}, 2, "flag needs an argument: -m\n" + usage},
      {{"::1"}, 1, "Error: no IPv4 address for ::1 (IPv6 not yet supported)\n"},
      {{"-m", "3", "--", "fe80::1%lo"},
       1,
       "Error: no IPv4 address for fe80::1%lo (IPv6 not yet supported)\n"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += "'" + a + "' ";
    SCOPED_TRACE(trace);
    Outcome o = runBinary(c.args);
    if (!o.ran) PG_CANNOT_RUN(o.err);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

// Where it holds nothing to give up, a start runs on to its first real error.
TEST(Binary, StartInAUserNamespaceWithoutAnIdMapCarriesOn) {
  Launch how;
  how.unmappedIds = true;
  Outcome o = runBinary({"::1"}, how);
  if (!o.ran || o.err.starts_with("exec unshare:")) PG_CANNOT_RUN(o.err);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: no IPv4 address for ::1 (IPv6 not yet supported)\n");
  EXPECT_EQ(o.out, "");
}

TEST(Binary, UnresolvableNameIsReportedBeforeAnySocket) {
  PG_REQUIRE_ROOT("for a network namespace the resolver cannot leave");
  Outcome o = runBinary({"nosuch.invalid"});
  ASSERT_TRUE(o.ran) << o.err;
  EXPECT_EQ(o.status, 1);
  const std::string prefix = "Error: resolve \"nosuch.invalid\": lookup \"nosuch.invalid\": ";
  EXPECT_EQ(o.err.substr(0, prefix.size()), prefix) << o.err;
  EXPECT_GT(o.err.size(), prefix.size() + 1) << "no reason given";
  EXPECT_EQ(o.err.back(), '\n');
  EXPECT_EQ(o.out, "");
}

TEST(Binary, NoIcmpSocketAtAllIsAnError) {
  PG_REQUIRE_ROOT("to set up a namespace and then drop it");
  // A fresh namespace allows datagram ICMP sockets to no group, and nobody may not open raw
  // ones, so both kinds fail.
  Launch how;
  how.loopback = true;
  how.asNobody = true;
  Outcome o = runBinary({"127.0.0.1"}, how);
  ASSERT_TRUE(o.ran) << o.err;
  EXPECT_EQ(o.status, 1);
  const std::string prefix = "Error: cannot open ICMP socket (run as Administrator): ";
  EXPECT_EQ(o.err.substr(0, prefix.size()), prefix) << o.err;
  EXPECT_GT(o.err.size(), prefix.size() + 1) << "no reason given";
  EXPECT_EQ(o.out, "");  // the screen is cleared only after a successful start
}

TEST(Binary, StopsInOrderOnASignal) {
  PG_REQUIRE_ROOT("for a network namespace with loopback up");
  const std::string clear = "\033[2J\033[H";
  const std::string stopped = clear + "pathgauge stopped.\n";
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Launch how;
    how.loopback = true;
    how.signalAfter = std::chrono::milliseconds(700);
    how.sig = sig;
    Outcome o = runBinary({"-i", "100", "127.0.0.1"}, how);
    ASSERT_TRUE(o.ran) << o.err;
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    ASSERT_GE(o.out.size(), clear.size() + stopped.size());
    EXPECT_EQ(o.out.substr(0, clear.size()), clear);
    EXPECT_EQ(o.out.substr(o.out.size() - stopped.size()), stopped);
    // About three frames fit in 700 ms; each starts at the top left corner and names the target.
    std::string frames = o.out.substr(clear.size(), o.out.size() - clear.size() - stopped.size());
    EXPECT_NE(frames.find("\033[H"), std::string::npos);
    EXPECT_NE(frames.find("127.0.0.1"), std::string::npos);
  }
}

// The first frame comes one redraw period (200 ms) after the screen is cleared: a signal given
// 50 ms after the clearing (once the signal watcher surely exists) finds nothing drawn yet.
TEST(Binary, NoFrameBeforeTheFirstPeriod) {
  PG_REQUIRE_ROOT("for a network namespace with loopback up");
  const std::string clear = "\033[2J\033[H";
  Launch how;
  how.loopback = true;
  how.signalAtOutput = clear.size();
  how.signalAfter = std::chrono::milliseconds(50);
  Outcome o = runBinary({"127.0.0.1"}, how);
  ASSERT_TRUE(o.ran) << o.err;
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, clear + clear + "pathgauge stopped.\n");
}

// A screen that takes no output (a pager that stopped reading, a stalled connection) must not
// keep the program from stopping: each signal ends the run within a second, with status 0, and
// the stop line follows the frame in flight as soon as the output takes bytes again.
TEST(Binary, StopsWithinASecondWhileTheOutputStalls) {
  PG_REQUIRE_ROOT("for a network namespace with loopback up");
  const std::string stopped = "\033[2J\033[Hpathgauge stopped.\n";
  for (int sig : {SIGINT, SIGTERM}) {
    for (bool drain : {false, true}) {
      SCOPED_TRACE(std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") +
                   (drain ? ", read again after the signal" : ", never read"));
      Launch how;
      how.loopback = true;
      how.stalledReader = true;
      how.drainAfterSignal = drain;
      how.sig = sig;
      Outcome o = runBinary({"-i", "100", "127.0.0.1"}, how);
      ASSERT_TRUE(o.ran) << o.err;
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.err, "");
      EXPECT_LT(o.stopTook, std::chrono::seconds(1));
      if (drain) {
        ASSERT_GE(o.out.size(), stopped.size());
        EXPECT_EQ(o.out.substr(o.out.size() - stopped.size()), stopped);
      }
    }
  }
}

// Output that nobody reads any more is a write error to ignore: the run goes on until its
// signal, and a rejected command line keeps its status.
TEST(Binary, ClosedOutputDoesNotEndTheRun) {
  PG_REQUIRE_ROOT("for a network namespace with loopback up");
  Launch how;
  how.loopback = true;
  how.readersGone = true;
  how.signalAfter = std::chrono::milliseconds(700);
  Outcome o = runBinary({"-i", "100", "127.0.0.1"}, how);
  ASSERT_TRUE(o.ran) << o.err;
  EXPECT_EQ(o.status, 0);

  Launch rejected;
  rejected.readersGone = true;
  EXPECT_EQ(runBinary({"-x", "5", "host"}, rejected).status, 2);
}

}  // namespace
}  // namespace pathgauge

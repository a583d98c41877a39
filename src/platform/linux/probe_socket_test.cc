// Real sockets of both kinds, each test in a throwaway network namespace of a forked child:
// nothing reaches the machine's own network, and the namespace (with any veth pair in it) dies
// with the child.
#include "platform/probe_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/icmp_message.h"
#include "platform/ipv4.h"
#include "platform/linux/socket_parts.h"
#include "testing/netns.h"
#include "testing/packets.h"
#include "util/clock.h"

namespace pathgauge {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint16_t kId = packets::kProbeId;
const Ipv4 kLoopback{{127, 0, 0, 1}};

const char* KindName(SocketKind k) { return k == SocketKind::kRaw ? "raw" : "datagram"; }

// Collects failures inside the child, where gtest's assertions would go unseen.
class Failures {
 public:
  void Check(bool ok, const std::string& what) {
    if (!ok) text_ += what + "\n";
  }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

std::string Why(const Result<void>& r) { return r.ok() ? std::string() : r.error().message; }

std::unique_ptr<ProbeSocket> Open(SocketKind kind, Failures& f) {
  Result<std::unique_ptr<ProbeSocket>> s =
      OpenSocketOfKind(kind, ProbeSocketSettings{kId, seconds(1), nullptr});
  f.Check(s.ok(), std::string("open ") + KindName(kind) + ": " +
                      (s.ok() ? std::string() : s.error().message));
  return s.ok() ? std::move(s).value() : nullptr;
}

// Runs `body` in a throwaway namespace with a socket of `kind`.
void WithSocket(SocketKind kind, const std::function<void(ProbeSocket&, Failures&)>& body) {
  RunInPingNetns([&] {
    Failures f;
    std::unique_ptr<ProbeSocket> s = Open(kind, f);
    if (s) body(*s, f);
    return f.Take();
  });
}

// Every answer that comes within `wait`, `want` at most.
std::vector<Answer> ReadAnswers(ProbeSocket& s, size_t want, Duration wait, std::string& err) {
  std::vector<Answer> got;
  const SteadyTime deadline = SystemClock().Now() + wait;
  std::array<Answer, 16> buf;
  while (got.size() < want) {
    Result<size_t> n = s.Read(buf, deadline, Duration::zero());
    if (!n.ok()) {
      err = n.error().message;
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  return got;
}

bool Timed(const Answer& a) { return a.rtt && *a.rtt >= Duration::zero() && *a.rtt < seconds(1); }

class ProbeSocketTest : public ::testing::TestWithParam<SocketKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, ProbeSocketTest,
                         ::testing::Values(SocketKind::kRaw, SocketKind::kDatagram),
                         [](const auto& info) { return std::string(KindName(info.param)); });

// On loopback a raw socket also reads its own request; only the reply is an answer.
TEST_P(ProbeSocketTest, PingsLoopback) {
  WithSocket(GetParam(), [](ProbeSocket& s, Failures& f) {
    for (uint16_t seq : {uint16_t{7}, uint16_t{8}}) {
      const Result<void> sent = s.Send(kLoopback, seq, 64);
      f.Check(sent.ok(), "Send: " + Why(sent));
    }
    std::string err;
    const std::vector<Answer> got = ReadAnswers(s, 3, milliseconds(500), err);
    f.Check(got.size() == 2, "answers: " + std::to_string(got.size()) + " " + err);
    for (size_t i = 0; i < got.size(); ++i) {
      f.Check(got[i].seq == 7 + i, "seq " + std::to_string(got[i].seq));
      f.Check(got[i].kind == AnswerKind::kEchoReply && got[i].reached(), "kind");
      f.Check(got[i].from == kLoopback, "from " + got[i].from.ToString());
      f.Check(Timed(got[i]), "no time, or an implausible one");
    }
  });
}

// Values an IPv4 header cannot carry are refused and nothing goes out.
TEST_P(ProbeSocketTest, RefusesTimeToLiveOutOfRange) {
  WithSocket(GetParam(), [](ProbeSocket& s, Failures& f) {
    for (int ttl : {0, -1, 256}) f.Check(!s.Send(kLoopback, 1, ttl).ok(), "ttl accepted");
    std::string err;
    f.Check(ReadAnswers(s, 1, milliseconds(200), err).empty(), "an answer to a refused send");
  });
}

TEST_P(ProbeSocketTest, DeadlineGivesTimeout) {
  WithSocket(GetParam(), [](ProbeSocket& s, Failures& f) {
    std::array<Answer, 4> buf;
    for (const auto offset : {milliseconds(50), milliseconds(-10)}) {  // near, and already past
      Result<size_t> r = s.Read(buf, SystemClock().Now() + offset, milliseconds(5));
      f.Check(!r.ok() && IsTimeout(r.error()),
              "want a timeout for " + std::to_string(offset.count()) + " ms");
    }
  });
}

// Answers that come during the gathering join the first one's read, timed by their own stamps.
TEST_P(ProbeSocketTest, GatherTakesLaterAnswersAlong) {
  WithSocket(GetParam(), [](ProbeSocket& s, Failures& f) {
    f.Check(s.Send(kLoopback, 1, 64).ok(), "Send 1");
    std::thread later([&s] {
      std::this_thread::sleep_for(milliseconds(50));
      (void)s.Send(kLoopback, 2, 64);
    });
    std::array<Answer, 8> buf;
    std::this_thread::sleep_for(milliseconds(20));
    Result<size_t> n = s.Read(buf, SystemClock().Now() + seconds(2), milliseconds(300));
    later.join();
    f.Check(n.ok() && *n == 2, "want both answers in one read");
    if (n.ok()) {
      for (size_t i = 0; i < *n; ++i) {
        f.Check(Timed(buf[i]) && *buf[i].rtt < milliseconds(40),
                "a gathered answer keeps its own time");
      }
    }
  });
}

TEST_P(ProbeSocketTest, CloseWakesBlockedRead) {
  WithSocket(GetParam(), [](ProbeSocket& s, Failures& f) {
    std::promise<Result<size_t>> done;
    std::future<Result<size_t>> blocked = done.get_future();
    std::thread reader([&] {
      std::array<Answer, 4> buf;
      // Far beyond the wait below, so a read that only its deadline ends shows up as a failure.
      done.set_value(s.Read(buf, SystemClock().Now() + seconds(30), Duration::zero()));
    });
    std::this_thread::sleep_for(milliseconds(100));  // let it block; either order must pass
    s.Close();
    const bool woke = blocked.wait_for(seconds(10)) == std::future_status::ready;
    f.Check(woke, "Read still blocked 10 s after Close");
    reader.join();
    const Result<size_t> r = blocked.get();
    f.Check(!r.ok() && !IsTimeout(r.error()), "Close must end a blocked Read with another error");
    std::array<Answer, 4> buf;
    const Result<size_t> after = s.Read(buf, SystemClock().Now() + seconds(1), Duration::zero());
    f.Check(!after.ok() && !IsTimeout(after.error()), "Read after Close");
    f.Check(!s.Send(kLoopback, 1, 64).ok(), "Send after Close");
    s.Close();  // a second Close does nothing
  });
}

// Close also ends a gathering at once.
TEST_P(ProbeSocketTest, CloseEndsGathering) {
  WithSocket(GetParam(), [](ProbeSocket& s, Failures& f) {
    f.Check(s.Send(kLoopback, 1, 64).ok(), "Send");
    std::thread closer([&s] {
      std::this_thread::sleep_for(milliseconds(200));
      s.Close();
    });
    std::array<Answer, 4> buf;
    const SteadyTime start = SystemClock().Now();
    Result<size_t> n = s.Read(buf, start + seconds(2), seconds(20));
    closer.join();
    f.Check(n.ok() && *n == 1, "the answer read before the Close");
    f.Check(SystemClock().Now() - start < seconds(10), "the gathering outlasted Close");
  });
}

// EndGather ends a gathering at once, the answers it has taken returned; with none under way it
// says so. The next read gathers as long as it is asked to: the cut does not carry over.
TEST_P(ProbeSocketTest, EndGatherEndsTheGatheringWithItsAnswers) {
  WithSocket(GetParam(), [](ProbeSocket& s, Failures& f) {
    f.Check(!s.EndGather(), "a cut before any read");
    f.Check(s.Send(kLoopback, 1, 64).ok(), "Send 1");
    std::array<Answer, 8> buf;
    std::promise<Result<size_t>> done;
    std::future<Result<size_t>> gathering = done.get_future();
    std::thread reader(
        [&] { done.set_value(s.Read(buf, SystemClock().Now() + seconds(2), seconds(60))); });
    const SteadyTime giveUp = SystemClock().Now() + seconds(5);
    bool cut = false;
    while (!(cut = s.EndGather()) && SystemClock().Now() < giveUp) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    f.Check(cut, "no gathering to cut");
    const bool ended = gathering.wait_for(seconds(10)) == std::future_status::ready;
    f.Check(ended, "the gathering outlasted EndGather");
    if (!ended) s.Close();
    reader.join();
    const Result<size_t> n = gathering.get();
    f.Check(n.ok() && *n == 1 && buf[0].seq == 1, "the answer read before the cut");
    f.Check(!s.EndGather(), "a cut with no read under way");

    f.Check(s.Send(kLoopback, 2, 64).ok(), "Send 2");
    std::thread later([&s] {
      std::this_thread::sleep_for(milliseconds(50));
      (void)s.Send(kLoopback, 3, 64);
    });
    std::this_thread::sleep_for(milliseconds(20));
    const Result<size_t> next = s.Read(buf, SystemClock().Now() + seconds(2), milliseconds(300));
    later.join();
    f.Check(next.ok() && *next == 2, "want both answers of the next gathering");
  });
}

// Runs a veth peer in its own namespace as a router: 198.18.0.2 facing us at 198.18.0.1, with a
// route for 198.19.0.0/24 back out the same link, so a probe with TTL 1 to 198.19.0.9 is
// forwarded and dies there with a Time Exceeded; 198.19.1.0/24 it holds unreachable. The
// router's namespace dies with its process.
class Router {
 public:
  // Returns the failure, or empty once the link is up on both sides.
  std::string Start() {
    int ready[2], go[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) return "pipe";
    fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) return "fork";
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(ready[0]);
      close(go[1]);
      char c = unshare(CLONE_NEWNET) == 0 ? 'n' : 'x';
      if (write(ready[1], &c, 1) != 1 || c == 'x') _exit(1);
      if (read(go[0], &c, 1) != 1) _exit(1);  // the veth end has arrived
      const bool ok = BringLoopbackUp() && WriteProcFile("/proc/sys/net/ipv4/ip_forward", "1") &&
                      WriteProcFile("/proc/sys/net/ipv4/icmp_ratelimit", "0") &&
                      std::system(
                          "ip addr add 198.18.0.2/30 dev pgr0 && ip link set pgr0 up && "
                          "ip route add 198.19.0.0/24 via 198.18.0.1 && "
                          "ip route add unreachable 198.19.1.0/24") == 0;
      c = ok ? 'k' : 'x';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      while (read(go[0], &c, 1) != 0) {  // until the test lets go of us
      }
      _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    readyFd_ = ready[0];
    goFd_ = go[1];
    char c = 0;
    if (read(readyFd_, &c, 1) != 1 || c != 'n') return "router namespace";
    const std::string link = "ip link add pgh0 type veth peer name pgr0 netns " +
                             std::to_string(pid_) +
                             " && ip addr add 198.18.0.1/30 dev pgh0 && ip link set pgh0 up"
                             " && ip route add 198.19.0.0/24 via 198.18.0.2"
                             " && ip route add 198.19.1.0/24 via 198.18.0.2";
    if (std::system(link.c_str()) != 0) return "command failed: " + link;
    if (write(goFd_, "g", 1) != 1 || read(readyFd_, &c, 1) != 1 || c != 'k') {
      return "router set-up failed";
    }
    return "";
  }

  ~Router() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (readyFd_ >= 0) close(readyFd_);
    if (goFd_ >= 0) close(goFd_);
  }

 private:
  pid_t pid_ = -1;
  int readyFd_ = -1;
  int goFd_ = -1;
};

// Two probes, the second sent after the first one's error has come back and not yet been read:
// on a datagram socket that error is pending and fails the next send once. The raw socket's
// kernel filter must let the router's error through: it looks inside the quoted datagram for our
// identifier.
TEST_P(ProbeSocketTest, RouterTimeExceededAndUnreachable) {
  WithSocket(GetParam(), [](ProbeSocket& s, Failures& f) {
    Router router;
    const std::string setup = router.Start();
    f.Check(setup.empty(), setup);
    if (!setup.empty()) return;
    for (uint16_t seq : {uint16_t{1}, uint16_t{2}}) {
      const Result<void> sent = s.Send(Ipv4{packets::kTarget}, seq, 1);
      f.Check(sent.ok(), "Send " + std::to_string(seq) + ": " + Why(sent));
      std::this_thread::sleep_for(milliseconds(300));
    }
    // The router holds no route for this one: Destination Unreachable, from the router.
    const Result<void> sent = s.Send(Ipv4{packets::kUnreachableTarget}, 3, 64);
    f.Check(sent.ok(), "Send 3: " + Why(sent));
    std::string err;
    const std::vector<Answer> got = ReadAnswers(s, 4, seconds(2), err);
    f.Check(got.size() == 3, "answers: " + std::to_string(got.size()) + " " + err);
    for (size_t i = 0; i < got.size(); ++i) {
      const Answer& a = got[i];
      const std::string at = " (seq " + std::to_string(a.seq) + ")";
      f.Check(a.seq == i + 1, "order" + at);
      f.Check(a.kind == (a.seq == 3 ? AnswerKind::kUnreachable : AnswerKind::kTimeExceeded),
              "kind" + at);
      f.Check(a.from == Ipv4{packets::kRouter}, "from " + a.from.ToString() + at);
      f.Check(Timed(a), "time" + at);
    }
  });
}

// An answer that waits in the queue before the read keeps the instant it came: the router's
// error (on a datagram socket, from its error queue) and an Echo Reply, read together 50 ms on.
TEST_P(ProbeSocketTest, AnAnswerThatWaitedIsTimedByItsArrival) {
  WithSocket(GetParam(), [](ProbeSocket& s, Failures& f) {
    Router router;
    const std::string setup = router.Start();
    f.Check(setup.empty(), setup);
    if (!setup.empty()) return;
    // A busy machine can hold a message back in the kernel for as long as the wait; a time
    // taken at the read would be late every time, so a run that finds one late is run again.
    for (int run = 0; run < 3; ++run) {
      Failures tries;
      const auto seq = static_cast<uint16_t>(10 * run);
      tries.Check(s.Send(Ipv4{packets::kTarget}, seq + 1, 1).ok(), "Send to the router");
      tries.Check(s.Send(kLoopback, seq + 2, 64).ok(), "Send to loopback");
      std::this_thread::sleep_for(milliseconds(50));
      std::string err;
      const std::vector<Answer> got = ReadAnswers(s, 2, seconds(2), err);
      tries.Check(got.size() == 2, "answers: " + std::to_string(got.size()) + " " + err);
      for (const Answer& a : got) {
        tries.Check(a.rtt && *a.rtt < milliseconds(30),
                    "seq " + std::to_string(a.seq) + " timed by the read");
      }
      std::string found = tries.Take();
      if (found.empty() || run == 2) {
        f.Check(found.empty(), found);
        break;
      }
    }
  });
}

// A raw socket sees every ICMP message of the host: its own request, replies to somebody else's
// identifier. None is an answer; only ours is read.
TEST(RawSocket, KeepsOnlyOurAnswers) {
  RunInPingNetns([] {
    Failures f;
    std::unique_ptr<ProbeSocket> s = Open(SocketKind::kRaw, f);
    if (!s) return f.Take();
    UniqueFd other(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    const std::vector<uint8_t> foreign =
        std::move(EncodeEcho(kIcmpEchoRequest, kId + 1, 5, packets::kProbeData)).value();
    const sockaddr_in to = ToSockaddr(kLoopback, 0);
    f.Check(sendto(other.get(), foreign.data(), foreign.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0,
            "send foreign");
    std::this_thread::sleep_for(milliseconds(100));  // its reply is in before ours leaves
    f.Check(s->Send(kLoopback, 6, 64).ok(), "Send ours");
    std::string err;
    const std::vector<Answer> got = ReadAnswers(*s, 2, milliseconds(500), err);
    f.Check(got.size() == 1 && got[0].seq == 6, "want our one answer");
    return f.Take();
  });
}

TEST(OpenProbeSocket, PrefersRaw) {
  RunInPingNetns([] {
    Failures f;
    // As root the raw kind opens, and it sends with the identifier asked for: a socket of our
    // own with that identifier sees the reply.
    Result<std::unique_ptr<ProbeSocket>> s =
        OpenProbeSocket(ProbeSocketSettings{kId, seconds(1), nullptr});
    f.Check(s.ok(), "OpenProbeSocket");
    if (!s.ok()) return f.Take();
    Result<std::unique_ptr<ProbeSocket>> raw = OpenRawSocket({kId, seconds(1), nullptr});
    f.Check(raw.ok(), "OpenRawSocket");
    if (!raw.ok()) return f.Take();
    f.Check((*s)->Send(kLoopback, 9, 64).ok(), "Send");
    std::string err;
    const std::vector<Answer> got = ReadAnswers(**raw, 1, milliseconds(500), err);
    f.Check(got.size() == 1 && got[0].seq == 9, "got the datagram kind");
    return f.Take();
  });
}

// Without the right to raw sockets (a user that is not root), the datagram kind serves, with the
// kernel's identifier: its answers still come back matched and timed.
TEST(OpenProbeSocket, FallsBackToTheDatagramKind) {
  RunInPingNetns([] {
    Failures f;
    constexpr uid_t kNobody = 65534;
    if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) {
      return std::string("cannot become nobody");
    }
    f.Check(!OpenRawSocket({kId, seconds(1), nullptr}).ok(), "a raw socket without the right");
    Result<std::unique_ptr<ProbeSocket>> s =
        OpenProbeSocket(ProbeSocketSettings{kId, seconds(1), nullptr});
    f.Check(s.ok(), "OpenProbeSocket: " + (s.ok() ? std::string() : s.error().message));
    if (!s.ok()) return f.Take();
    f.Check((*s)->Send(kLoopback, 4, 64).ok(), "Send");
    std::string err;
    const std::vector<Answer> got = ReadAnswers(**s, 1, milliseconds(500), err);
    f.Check(got.size() == 1 && got[0].seq == 4 && Timed(got[0]), "no timed answer: " + err);
    return f.Take();
  });
}

}  // namespace
}  // namespace pathgauge

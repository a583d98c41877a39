#include "tracer/tracer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/fake_probe_socket.h"
#include "testing/fake_resolver.h"
#include "testing/inert_deps.h"
#include "testing/tracer_rig.h"

namespace pathgauge {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

TEST(NewTracer, ResolvesTheTarget) {
  FakeResolver resolver;
  resolver.SetHost("bad.example", MakeError("Name or service not known"));
  resolver.SetHost("v6only.example", std::vector<std::string>{"2001:db8::1", "fe80::1%eth0"});
  resolver.SetHost("mixed.example", std::vector<std::string>{"2001:db8::1", "not an address",
                                                             "198.18.0.7", "198.18.0.8"});
  resolver.SetHost("mapped.example", std::vector<std::string>{"::ffff:198.18.0.9"});
  struct Case {
    std::string target;
    std::string wantIp;     // empty: an error is expected
    std::string wantError;  // the whole message
    int queries;
  };
  const Case cases[] = {
      {"bad.example", "", "resolve \"bad.example\": Name or service not known", 1},
      {"bad\"na\tme", "", "resolve \"bad\\\"na\\tme\": lookup bad\"na\tme: no such host", 1},
      {"v6only.example", "", "no IPv4 address for v6only.example (IPv6 not yet supported)", 1},
      {"::1", "", "no IPv4 address for ::1 (IPv6 not yet supported)", 0},
      {"mixed.example", "198.18.0.7", "", 1},
      {"mapped.example", "198.18.0.9", "", 1},
      {"198.18.0.5", "198.18.0.5", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const int before = resolver.HostQueries();
    TracerDeps deps;
    KeepOffTheSystem(deps);
    deps.resolver = &resolver;
    Result<std::unique_ptr<Tracer>> t = NewTracer(c.target, 4, seconds(1), seconds(3), deps);
    EXPECT_EQ(resolver.HostQueries() - before, c.queries);
    if (c.wantIp.empty()) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().message, c.wantError);
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.error().message;
    EXPECT_EQ((*t)->targetIP().ToString(), c.wantIp);
    EXPECT_EQ((*t)->target(), c.target);
  }
}

TEST(NewTracer, ResolverErrorStaysTheCause) {
  FakeResolver resolver;
  resolver.SetHost("bad.example", MakeError("Name or service not known"));
  TracerDeps deps;
  KeepOffTheSystem(deps);
  deps.resolver = &resolver;
  Result<std::unique_ptr<Tracer>> t = NewTracer("bad.example", 4, seconds(1), seconds(3), deps);
  ASSERT_FALSE(t.ok());
  ASSERT_NE(t.error().cause, nullptr);
  EXPECT_EQ(t.error().cause->message, "Name or service not known");
}

TEST(NewTracer, BuildsOneHopPerTtl) {
  struct Case {
    int64_t maxHops;
    size_t hops;
  };
  const Case cases[] = {{3, 3}, {0, 0}, {-2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxHops);
    FakeClock clock;
    TracerDeps deps;
    KeepOffTheSystem(deps);
    deps.resolver = &LastingResolver();
    deps.clock = &clock;
    Result<std::unique_ptr<Tracer>> t =
        NewTracer("198.18.0.5", c.maxHops, seconds(1), seconds(3), deps);
    ASSERT_TRUE(t.ok());
    const Tracer& tr = **t;
    ASSERT_EQ(tr.hops().size(), c.hops);
    for (size_t k = 0; k < c.hops; ++k) EXPECT_EQ(tr.hops()[k]->ttl(), int64_t(k + 1));
    EXPECT_EQ(tr.MaxActive(), int64_t(c.hops));
    EXPECT_EQ(tr.maxHops(), int64_t(c.hops));
    EXPECT_EQ(tr.started(), clock.Now());
    EXPECT_EQ(&tr.clock(), &clock);
  }
}

// The socket learns what it needs before the first probe: the identifier (the process number
// modulo 65536), the timeout and the clock.
TEST(NewTracer, GivesTheSocketItsSettings) {
  FakeClock clock;
  FakeProbeSocket* sock = nullptr;
  TracerDeps deps = FakeTracerDeps(&clock, &sock);
  deps.processId = [] { return int64_t{0x7FFF0001}; };
  Result<std::unique_ptr<Tracer>> t =
      NewTracer(kRigTarget.ToString(), 3, seconds(1), milliseconds(2500), deps);
  ASSERT_TRUE(t.ok());
  ASSERT_NE(sock, nullptr);
  EXPECT_EQ(sock->settings().identifier, 0x0001);
  EXPECT_EQ(sock->settings().timeout, milliseconds(2500));
  EXPECT_EQ(sock->settings().clock, &clock);
}

TEST(TracerThreads, StartErrorNamesTheSocketFailure) {
  TracerDeps deps;
  KeepOffTheSystem(deps);
  deps.resolver = &LastingResolver();
  deps.openSocket = [](const ProbeSocketSettings&) -> Result<std::unique_ptr<ProbeSocket>> {
    return MakeError("socket: Operation not permitted");
  };
  Result<std::unique_ptr<Tracer>> t = NewTracer("198.18.0.5", 3, seconds(1), seconds(3), deps);
  ASSERT_TRUE(t.ok());
  Result<void> started = (*t)->Start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message,
            "cannot open ICMP socket (run as Administrator): socket: Operation not permitted");
  (*t)->Stop();  // nothing runs
  (*t)->Stop();
}

TEST(TracerThreads, StartsOnce) {
  FakeProbeSocket* sock = nullptr;
  std::unique_ptr<Tracer> t = FakeTracer(1, std::chrono::hours(1), seconds(3), nullptr, &sock);
  ASSERT_TRUE(t->Start().ok());
  Result<void> again = t->Start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "tracer already started");
}

// Threads of this process. Lookup threads of earlier tests may still be ending, so the count
// can only be trusted not to grow without a thread being started.
size_t ThreadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.exists();
  return n;
}

// A socket that notes every use and its own end, which outlive it.
struct SocketLog {
  std::atomic<int> uses{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> destroyed{false};
};
class LoggedSocket final : public ProbeSocket {
 public:
  explicit LoggedSocket(std::shared_ptr<SocketLog> log) : log_(std::move(log)) {}
  ~LoggedSocket() override { log_->destroyed = true; }
  Result<void> Send(Ipv4, uint16_t, int) override {
    ++log_->uses;
    return Ok();
  }
  Result<size_t> Read(std::span<Answer>, SteadyTime, Duration) override {
    ++log_->uses;
    std::this_thread::sleep_for(milliseconds(10));
    return Error{"read: i/o timeout", nullptr, true};
  }
  bool EndGather() override { return false; }
  void Close() override { log_->closed = true; }

 private:
  std::shared_ptr<SocketLog> log_;
};

// The socket opens and the rights go before the target's lookup and before any thread. A failed
// drop fails NewTracer and closes the socket; a resolve error still comes before a socket error,
// which Start reports.
TEST(TracerThreads, PrivilegesGoBeforeTheLookupAndAnyThread) {
  struct Case {
    const char* name;
    bool socketOpens;
    Result<void> drop;
    const char* target;
    std::string wantBuildError;  // empty: NewTracer succeeds
    std::string wantStartError;  // empty: Start succeeds
  };
  const Case cases[] = {
      {"drop fails", true, MakeError("capset: Operation not permitted"), "198.18.0.5",
       "cannot drop privileges: capset: Operation not permitted", ""},
      {"drop fails, no socket", false, MakeError("capset: Operation not permitted"), "198.18.0.5",
       "cannot drop privileges: capset: Operation not permitted", ""},
      {"resolve error wins over socket error", false, Ok(), "bad.example",
       "resolve \"bad.example\": Name or service not known", ""},
      {"no socket", false, Ok(), "named.example", "",
       "cannot open ICMP socket (run as Administrator): socket: Operation not permitted"},
      {"all well", true, Ok(), "named.example", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResolver resolver;
    resolver.SetHost("bad.example", MakeError("Name or service not known"));
    resolver.SetHost("named.example", std::vector<std::string>{"198.18.0.5"});
    auto log = std::make_shared<SocketLog>();
    int drops = 0;
    bool socketOpenAtDrop = false;
    int queriesAtDrop = -1;
    size_t threadsAtDrop = 0;
    int usesAtDrop = -1;
    TracerDeps deps;
    deps.resolver = &resolver;
    deps.openSocket = [log,
                       &c](const ProbeSocketSettings&) -> Result<std::unique_ptr<ProbeSocket>> {
      if (!c.socketOpens) return MakeError("socket: Operation not permitted");
      return std::unique_ptr<ProbeSocket>(std::make_unique<LoggedSocket>(log));
    };
    deps.dropPrivileges = [&]() -> Result<void> {
      ++drops;
      socketOpenAtDrop = c.socketOpens && !log->destroyed && !log->closed;
      queriesAtDrop = resolver.HostQueries();
      threadsAtDrop = ThreadCount();
      usesAtDrop = log->uses;
      return c.drop;
    };
    const size_t threadsBefore = ThreadCount();
    Result<std::unique_ptr<Tracer>> t = NewTracer(c.target, 3, seconds(1), seconds(3), deps);
    EXPECT_EQ(drops, 1);
    EXPECT_EQ(socketOpenAtDrop, c.socketOpens);
    EXPECT_EQ(queriesAtDrop, 0) << "the target was looked up before the drop";
    EXPECT_LE(threadsAtDrop, threadsBefore);
    EXPECT_EQ(usesAtDrop, 0) << "the socket was used before the drop";
    if (!c.wantBuildError.empty()) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().message, c.wantBuildError);
      if (c.socketOpens) {
        EXPECT_TRUE(log->closed && log->destroyed);
      }
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.error().message;
    Result<void> started = (*t)->Start();
    if (!c.wantStartError.empty()) {
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error().message, c.wantStartError);
      std::this_thread::sleep_for(milliseconds(50));  // a thread, had one started, would show
      EXPECT_LE(ThreadCount(), threadsBefore);
    } else {
      ASSERT_TRUE(started.ok()) << started.error().message;
      EXPECT_TRUE(Eventually([&] { return log->uses > 0; })) << "the threads never started";
    }
    (*t)->Stop();
    t->reset();  // joins whatever runs
  }
}

// The threaded tests use the real clock: the fake socket waits out read deadlines in real time.
struct Running {
  explicit Running(int64_t maxHops, Duration timeout = seconds(3))
      : tracer(FakeTracer(maxHops, std::chrono::hours(1), timeout, nullptr, &sock)) {}
  HopSnapshot Hop(int64_t ttl) const { return tracer->hops()[ttl - 1]->Snapshot(); }
  FakeProbeSocket* sock = nullptr;
  std::unique_ptr<Tracer> tracer;
};

// A probe followed from its send to its row: the first round sends one per time-to-live, each
// to the target; an answer lands on its hop and the target's lowers the rows in use.
TEST(TracerThreads, AProbeAnsweredLandsOnItsRow) {
  Running r(3);
  ASSERT_TRUE(r.tracer->Start().ok());
  ASSERT_TRUE(r.sock->WaitForSends(3, seconds(10)));
  std::vector<int> ttls;
  std::vector<uint16_t> seqs;
  for (const FakeProbeSocket::Sent& s : r.sock->Sends()) {
    ttls.push_back(s.ttl);
    seqs.push_back(s.seq);
    EXPECT_EQ(s.to, kRigTarget);
  }
  // The interval is an hour: this is the first round alone.
  EXPECT_THAT(ttls, ElementsAre(1, 2, 3));
  EXPECT_THAT(seqs, ElementsAre(1, 2, 3));
  r.sock->Queue({AnswerTo(1, AnswerKind::kTimeExceeded, milliseconds(3)),
                 AnswerTo(2, AnswerKind::kEchoReply, milliseconds(5), kRigTarget)});
  EXPECT_TRUE(Eventually([&] { return r.tracer->MaxActive() == 2; }));
  EXPECT_EQ(r.Hop(1).last, 3.0);
  EXPECT_EQ(r.Hop(2).last, 5.0);
  EXPECT_TRUE(r.Hop(2).reached);
  EXPECT_EQ(r.Hop(3).recv, 0);
}

// Unanswered, a probe becomes a timeout on its row by the first tick past its timeout.
TEST(TracerThreads, AProbeUnansweredExpires) {
  Running r(2, milliseconds(100));
  ASSERT_TRUE(r.tracer->Start().ok());
  ASSERT_TRUE(r.sock->WaitForSends(2, seconds(10)));
  r.sock->Queue({AnswerTo(2, AnswerKind::kEchoReply, milliseconds(1), kRigTarget)});
  EXPECT_TRUE(Eventually([&] { return Cells(r.Hop(1)) == "T"; }));
  EXPECT_EQ(Cells(r.Hop(2)), "R");
  EXPECT_TRUE(r.Hop(1).lastTimeout);
}

// Stop ends every wait at once: the prober's hour between rounds, the receiver's read, the
// sweeper's wait for a tick.
TEST(TracerThreads, StopEndsEveryWait) {
  Running r(2, std::chrono::hours(1));
  ASSERT_TRUE(r.tracer->Start().ok());
  ASSERT_TRUE(r.sock->WaitForSends(2, seconds(10)));
  ASSERT_TRUE(Eventually([&] { return !r.sock->Reads().empty(); }));
  const auto before = std::chrono::steady_clock::now();
  r.tracer->Stop();
  r.tracer->Join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, seconds(5));
  EXPECT_TRUE(r.sock->Closed());
  r.tracer->Stop();  // again: nothing more
}

TEST(TracerThreads, HopNamesComeFromTheResolver) {
  const Ipv4 router{{198, 18, 0, 77}};
  LastingResolver().SetAddr("198.18.0.77", std::vector<std::string>{"r77.example.", "other."});
  Running r(1);
  ASSERT_TRUE(r.tracer->Start().ok());
  ASSERT_TRUE(r.sock->WaitForSends(1, seconds(10)));
  r.sock->Queue({AnswerTo(1, AnswerKind::kTimeExceeded, milliseconds(1), router)});
  EXPECT_TRUE(Eventually([&] { return !r.Hop(1).host.empty(); }));
  EXPECT_EQ(r.Hop(1).host, "r77.example");
}

// In a first round every hop beyond the target answers with the target's address: one query.
TEST(TracerThreads, HopsWithOneFirstResponderShareItsLookup) {
  const Ipv4 target{{198, 18, 0, 79}};  // asked for by no other test
  LastingResolver().SetAddr("198.18.0.79", std::vector<std::string>{"t79.example."});
  Running r(5);
  ASSERT_TRUE(r.tracer->Start().ok());
  ASSERT_TRUE(r.sock->WaitForSends(5, seconds(10)));
  std::vector<Answer> answers;
  for (uint16_t seq = 1; seq <= 5; ++seq) {
    answers.push_back(AnswerTo(seq, AnswerKind::kTimeExceeded, milliseconds(1), target));
  }
  r.sock->Queue(answers);
  for (int64_t ttl = 1; ttl <= 5; ++ttl) {
    SCOPED_TRACE(ttl);
    EXPECT_TRUE(Eventually([&] { return !r.Hop(ttl).host.empty(); }));
    EXPECT_EQ(r.Hop(ttl).host, "t79.example");
  }
  EXPECT_EQ(LastingResolver().AddrQueries("198.18.0.79"), 1);
}

}  // namespace
}  // namespace pathgauge

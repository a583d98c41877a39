#include "hop/hop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pathgauge {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

Ipv4 Ip(const char* text) { return Ipv4::Parse(text).value(); }

std::vector<std::string> Texts(const std::vector<Ipv4>& addrs) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const Ipv4& ip : addrs) out.push_back(ip.ToString());
  return out;
}

// A round-trip time of `ms` milliseconds, to the nanosecond.
Duration Ms(double ms) { return nanoseconds(std::llround(ms * 1e6)); }

// A reply from 198.18.0.1 that took `ms`, and did not end the path.
void Reply(Hop& hop, double ms) { hop.RecordReply(Ip("198.18.0.1"), Ms(ms), false); }

using Outcome = double;  // ms; a negative value stands for a timeout in the tables below
constexpr double kTimeout = -1;

void Feed(Hop& hop, const std::vector<Outcome>& outcomes) {
  for (double o : outcomes) {
    if (o == kTimeout) {
      hop.RecordTimeout();
    } else {
      Reply(hop, o);
    }
  }
}

// A lookup that answers with fixed names, records the addresses it was asked for, and lets a test
// wait until the lookup thread has finished: that thread owns a copy of the function and drops it
// only after storing the name, so the count of live copies falls back to the one the hop keeps.
class LookupWatch {
 public:
  LookupWatch() = default;
  // The last owner of a hop may be its lookup thread, which then destroys the hop's copy of the
  // function after the test has let go: wait for that before the watch goes away.
  ~LookupWatch() { EXPECT_TRUE(WaitForCopies(0)) << "a lookup thread is still running"; }
  LookupWatch(const LookupWatch&) = delete;
  LookupWatch& operator=(const LookupWatch&) = delete;

  // Answers `names`; with a valid `gate`, only once the gate opens.
  ReverseLookup Make(std::vector<std::string> names, const std::shared_future<void>& gate = {}) {
    return [token = Token(this), names = std::move(names), gate](Ipv4 addr) {
      token.watch->asked(addr.ToString());
      if (gate.valid()) gate.wait();
      return names;
    };
  }

  // Waits until only `copies` copies of the function remain; false after a generous deadline.
  bool WaitForCopies(int copies) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return live_ == copies; });
  }

  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> lock(m_);
    return asked_;
  }

 private:
  struct Token {
    explicit Token(LookupWatch* w) : watch(w) { watch->adjust(1); }
    Token(const Token& o) : watch(o.watch) { watch->adjust(1); }
    Token& operator=(const Token&) = delete;
    ~Token() { watch->adjust(-1); }
    LookupWatch* watch;
  };

  void adjust(int d) {
    std::lock_guard<std::mutex> lock(m_);
    live_ += d;
    cv_.notify_all();
  }
  void asked(const std::string& addr) {
    std::lock_guard<std::mutex> lock(m_);
    asked_.push_back(addr);
  }

  std::mutex m_;
  std::condition_variable cv_;
  int live_ = 0;
  std::vector<std::string> asked_;
};

TEST(Hop, NewHopIsEmpty) {
  auto hop = Hop::Create(7, nullptr);
  EXPECT_EQ(hop->ttl(), 7);
  const HopSnapshot s = hop->Snapshot();
  EXPECT_EQ(s.ttl, 7);
  EXPECT_TRUE(s.addrs.empty());
  EXPECT_EQ(s.host, "");
  EXPECT_EQ(s.sent, 0);
  EXPECT_EQ(s.recv, 0);
  EXPECT_EQ(s.last, 0);
  EXPECT_FALSE(s.lastTimeout);
  EXPECT_EQ(s.avg, 0);
  EXPECT_EQ(s.best, 0);
  EXPECT_EQ(s.worst, 0);
  EXPECT_EQ(s.stddev, 0);
  EXPECT_EQ(s.loss, 0);
  EXPECT_FALSE(s.reached);
  EXPECT_TRUE(s.history.empty());
}

TEST(Hop, RoundTripFigures) {
  struct Case {
    const char* name;
    int sent;
    std::vector<Outcome> outcomes;
    double last, avg, best, worst, stddev, loss;
  };
  const Case cases[] = {
      {"sent, no reply yet", 1, {}, 0, 0, 0, 0, 0, 100},
      {"10 and 20", 2, {10, 20}, 20, 15, 10, 20, 5, 0},  // population: 5, not 7.07
      {"textbook set", 8, {2, 4, 4, 4, 5, 5, 7, 9}, 9, 5, 2, 9, 2, 0},
      {"one of four lost", 4, {3, 1, 2}, 2, 2, 1, 3, std::sqrt(2.0 / 3), 25},
      // 0 means "no best": the reply after a 0 ms one becomes best although it is larger.
      {"0 ms then larger", 3, {5, 0, 8}, 8, 13.0 / 3, 8, 8, std::sqrt(98.0 / 9), 0},
      {"best only falls", 3, {8, 4, 6}, 6, 6, 4, 8, std::sqrt(8.0 / 3), 0},
      {"only timeouts", 3, {kTimeout, kTimeout, kTimeout}, 0, 0, 0, 0, 0, 100},
      {"timeout keeps last", 3, {4, 6, kTimeout}, 6, 5, 4, 6, 1, 100.0 / 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hop = Hop::Create(1, nullptr);
    for (int i = 0; i < c.sent; ++i) hop->RecordSent();
    Feed(*hop, c.outcomes);
    const HopSnapshot s = hop->Snapshot();
    EXPECT_EQ(s.sent, c.sent);
    EXPECT_DOUBLE_EQ(s.last, c.last);
    EXPECT_DOUBLE_EQ(s.avg, c.avg);
    EXPECT_DOUBLE_EQ(s.best, c.best);
    EXPECT_DOUBLE_EQ(s.worst, c.worst);
    EXPECT_NEAR(s.stddev, c.stddev, 1e-12);
    EXPECT_DOUBLE_EQ(s.loss, c.loss);
  }
}

// Equal times leave a variance that rounding puts just below or just above 0; never NaN.
TEST(Hop, EqualTimesGiveNoNaN) {
  struct Case {
    double rtt;
    double lo, hi;  // bounds of the expected stddev
  };
  const Case cases[] = {{0.1, 0, 0}, {12.7, 2.3e-7, 2.5e-7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rtt);
    auto hop = Hop::Create(1, nullptr);
    Feed(*hop, {c.rtt, c.rtt, c.rtt});
    const HopSnapshot s = hop->Snapshot();
    EXPECT_FALSE(std::isnan(s.stddev));
    EXPECT_GE(s.stddev, c.lo);
    EXPECT_LE(s.stddev, c.hi);
  }
}

TEST(Hop, LastTimeoutAndReachedFollowTheLatestOutcome) {
  auto hop = Hop::Create(3, nullptr);
  for (int i = 0; i < 3; ++i) hop->RecordSent();
  hop->RecordReply(Ip("198.18.0.1"), Ms(4), true);
  hop->RecordTimeout();
  HopSnapshot s = hop->Snapshot();
  EXPECT_TRUE(s.lastTimeout);
  EXPECT_TRUE(s.reached);  // a timeout leaves the flag of the last reply
  EXPECT_EQ(s.last, 4);
  EXPECT_EQ(s.sent, 3);
  EXPECT_EQ(s.recv, 1);

  Reply(*hop, 5);  // a Time Exceeded after an Echo Reply clears it
  s = hop->Snapshot();
  EXPECT_FALSE(s.lastTimeout);
  EXPECT_FALSE(s.reached);
  EXPECT_EQ(s.last, 5);
}

TEST(Hop, TakeBackSent) {
  auto hop = Hop::Create(1, nullptr);
  hop->RecordSent();
  hop->RecordSent();
  hop->TakeBackSent();
  const HopSnapshot s = hop->Snapshot();
  EXPECT_EQ(s.sent, 1);
  EXPECT_EQ(s.loss, 100);
}

TEST(Hop, HistoryKeepsTheLatest25OldestFirst) {
  struct Case {
    int outcomes;  // outcome i is a reply of i+1 ms, except every third, a timeout
    int firstKept;
  };
  const Case cases[] = {{1, 0}, {24, 0}, {25, 0}, {26, 1}, {50, 25}, {63, 38}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcomes);
    auto hop = Hop::Create(1, nullptr);
    for (int i = 0; i < c.outcomes; ++i) {
      if (i % 3 == 2) {
        hop->RecordTimeout();
      } else {
        Reply(*hop, i + 1);
      }
    }
    const std::vector<HistEntry> h = hop->Snapshot().history;
    ASSERT_EQ(static_cast<int>(h.size()), c.outcomes - c.firstKept);
    for (size_t k = 0; k < h.size(); ++k) {
      const int i = c.firstKept + static_cast<int>(k);
      SCOPED_TRACE(i);
      EXPECT_EQ(h[k].timedOut, i % 3 == 2);
      EXPECT_EQ(h[k].rtt, i % 3 == 2 ? 0 : i + 1);
    }
  }
}

TEST(Hop, AddressesSortedAsTextHostFromFirstResponder) {
  LookupWatch watch;
  auto hop = Hop::Create(2, watch.Make({"nine.example.", "other.example."}));
  for (const char* from : {"192.0.2.9", "192.0.2.10", "192.0.2.9"}) {
    hop->RecordReply(Ip(from), Ms(1), false);
  }
  ASSERT_TRUE(watch.WaitForCopies(1));
  const HopSnapshot s = hop->Snapshot();
  EXPECT_EQ(Texts(s.addrs), (std::vector<std::string>{"192.0.2.10", "192.0.2.9"}));
  EXPECT_EQ(s.host, "nine.example");
  EXPECT_EQ(watch.Asked(), std::vector<std::string>{"192.0.2.9"});  // once, for the first
}

// The Host column lists responders as their dotted texts sort byte-wise, whatever order they
// answered in; each appears once.
TEST(Hop, AddressesInTheOrderOfTheirTexts) {
  struct Case {
    std::vector<const char*> answered;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {{"192.0.2.9", "192.0.2.10"}, {"192.0.2.10", "192.0.2.9"}},
      {{"9.255.255.255", "100.0.0.0", "10.0.0.1"}, {"10.0.0.1", "100.0.0.0", "9.255.255.255"}},
      // a shorter octet text that is a prefix of the other's: the dot after it sorts first
      {{"1.23.0.0", "1.2.30.0"}, {"1.2.30.0", "1.23.0.0"}},
      {{"198.18.1.0", "198.18.0.2", "198.18.0.100", "198.18.0.1"},
       {"198.18.0.1", "198.18.0.100", "198.18.0.2", "198.18.1.0"}},
      {{"0.0.0.0", "255.255.255.255", "0.0.0.0"}, {"0.0.0.0", "255.255.255.255"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answered.front());
    auto hop = Hop::Create(1, nullptr);
    for (const char* from : c.answered) hop->RecordReply(Ip(from), Ms(1), false);
    EXPECT_EQ(Texts(hop->Snapshot().addrs), c.shown);
  }

  // Many responders whose octets vary in length: the order is that of sorting their texts.
  auto hop = Hop::Create(1, nullptr);
  std::vector<std::string> texts;
  uint32_t x = 12345;
  for (int i = 0; i < 300; ++i) {
    x = x * 1103515245 + 12345;
    const Ipv4 ip{{static_cast<uint8_t>(x >> 24 & 0x83), static_cast<uint8_t>(x >> 16 & 0x1B),
                   static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x & 0x71)}};
    hop->RecordReply(ip, Ms(1), false);
    texts.push_back(ip.ToString());
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  EXPECT_EQ(Texts(hop->Snapshot().addrs), texts);
}

// A reply's round-trip time in milliseconds, to the nanosecond; one whose time cannot be told
// counts as received and leaves the figures and the history to the timed replies.
TEST(Hop, ReplyTimesInMilliseconds) {
  struct Case {
    const char* name;
    std::optional<Duration> rtt;
    double last;  // ms
    size_t history;
  };
  const Case cases[] = {
      {"1 s + 1 ns", seconds(1) + nanoseconds(1), 1000.000001, 2},
      {"1 ns", nanoseconds(1), 0.000001, 2},
      {"999 999 999 ns", nanoseconds(999999999), 999.999999, 2},
      {"a minute and a half", seconds(90) + nanoseconds(250000), 90000.25, 2},
      {"0", nanoseconds(0), 0, 2},
      {"untimed", std::nullopt, 7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hop = Hop::Create(1, nullptr);
    hop->RecordSent();
    hop->RecordSent();
    Reply(*hop, 7);
    hop->RecordReply(Ip("198.18.0.1"), c.rtt, false);
    const HopSnapshot s = hop->Snapshot();
    EXPECT_EQ(s.recv, 2);
    EXPECT_EQ(s.loss, 0);
    EXPECT_DOUBLE_EQ(s.last, c.last);
    ASSERT_EQ(s.history.size(), c.history);
    EXPECT_DOUBLE_EQ(s.history.back().rtt, c.last);
    if (c.rtt) {
      EXPECT_DOUBLE_EQ(s.avg, (7 + c.last) / 2);
    } else {
      EXPECT_EQ(s.avg, 7);  // of the timed reply alone
    }
  }
}

TEST(Hop, ReverseNameTrimming) {
  struct Case {
    std::vector<std::string> names;
    std::string want;
  };
  const Case cases[] = {
      {{"a.example."}, "a.example"},
      {{"a.example.."}, "a.example."},  // only one dot goes
      {{"a.example"}, "a.example"},
      {{"."}, ""},
      {{}, ""},  // an empty answer leaves the name unknown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.empty() ? "(no names)" : c.names.front());
    LookupWatch watch;
    auto hop = Hop::Create(1, watch.Make(c.names));
    Reply(*hop, 1);
    ASSERT_TRUE(watch.WaitForCopies(1));
    EXPECT_EQ(hop->Snapshot().host, c.want);
  }
}

// The lookup thread holds the hop, so dropping every other reference mid-lookup is safe.
TEST(Hop, LookupOutlivesTheLastOtherReference) {
  LookupWatch watch;
  {
    auto hop = Hop::Create(1, watch.Make({"x.example."}));
    Reply(*hop, 1);
  }
  ASSERT_TRUE(watch.WaitForCopies(0));
  EXPECT_EQ(watch.Asked(), std::vector<std::string>{"198.18.0.1"});
}

// The reverse name arrives on the lookup's own thread, after the reply that asked for it: the
// reply counts at once, and the name reaches the snapshots once the lookup answers.
TEST(Hop, NameArrivesAfterTheReplyThatAskedForIt) {
  LookupWatch watch;
  std::promise<void> open;
  auto hop = Hop::Create(1, watch.Make({"late.example."}, open.get_future().share()));
  Reply(*hop, 1);
  EXPECT_EQ(hop->Snapshot().recv, 1);
  EXPECT_EQ(hop->Snapshot().host, "");
  open.set_value();
  ASSERT_TRUE(watch.WaitForCopies(1));
  EXPECT_EQ(hop->Snapshot().host, "late.example");
}

// Several tasks at once, as in a run: each worker counts a probe before giving it an outcome, a
// reader takes snapshots throughout. Afterwards every figure adds up.
TEST(Hop, ConcurrentUseAddsUp) {
  constexpr int kWorkers = 4;
  constexpr int kPerWorker = 2000;
  LookupWatch watch;
  auto hop = Hop::Create(5, watch.Make({"h.example."}));

  std::vector<std::thread> threads;
  threads.reserve(kWorkers);
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&hop, w] {
      const Ipv4 addr{{198, 18, 0, static_cast<uint8_t>(w + 1)}};
      for (int i = 0; i < kPerWorker; ++i) {
        hop->RecordSent();
        if (i % 4 == 3) {
          hop->RecordTimeout();
        } else if (i % 4 == 2) {
          hop->RecordSent();  // a send that failed and is taken back
          hop->TakeBackSent();
          hop->RecordReply(addr, Ms(3), false);
        } else {
          hop->RecordReply(addr, Ms(1), false);
        }
      }
    });
  }
  bool consistent = true;
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) {
      const HopSnapshot s = hop->Snapshot();
      consistent = consistent && s.recv <= s.sent &&
                   s.history.size() <= static_cast<size_t>(kHistoryLen) && s.loss >= 0 &&
                   s.loss <= 100 && !std::isnan(s.stddev);
    }
  });
  for (std::thread& t : threads) t.join();
  reader.join();
  ASSERT_TRUE(watch.WaitForCopies(1));

  EXPECT_TRUE(consistent);
  const HopSnapshot s = hop->Snapshot();
  EXPECT_EQ(s.sent, kWorkers * kPerWorker);
  EXPECT_EQ(s.recv, kWorkers * kPerWorker * 3 / 4);
  EXPECT_DOUBLE_EQ(s.loss, 25);
  // Two replies of 1 ms for each of 3 ms: mean 5/3, squares mean 11/3.
  EXPECT_DOUBLE_EQ(s.avg, 5.0 / 3);
  EXPECT_NEAR(s.stddev, std::sqrt(11.0 / 3 - 25.0 / 9), 1e-9);
  EXPECT_EQ(s.best, 1);
  EXPECT_EQ(s.worst, 3);
  EXPECT_EQ(s.history.size(), static_cast<size_t>(kHistoryLen));
  EXPECT_EQ(Texts(s.addrs),
            (std::vector<std::string>{"198.18.0.1", "198.18.0.2", "198.18.0.3", "198.18.0.4"}));
  EXPECT_EQ(s.host, "h.example");
  EXPECT_EQ(watch.Asked().size(), 1u);
}

}  // namespace
}  // namespace pathgauge

#include "hop/hop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pathgauge {
namespace {

using Reply = double;  // ms; a negative value stands for a timeout in the tables below
constexpr double kTimeout = -1;

void Feed(Hop& hop, const std::vector<Reply>& outcomes) {
  for (double r : outcomes) {
    if (r == kTimeout) {
      hop.recordTimeout();
    } else {
      hop.recordRecv(r, "198.18.0.1", false);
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
    return [token = Token(this), names = std::move(names), gate](const std::string& addr) {
      token.watch->asked(addr);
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
  const HopSnapshot s = hop->snapshot();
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
    std::vector<Reply> outcomes;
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
    for (int i = 0; i < c.sent; ++i) hop->recordSent();
    Feed(*hop, c.outcomes);
    const HopSnapshot s = hop->snapshot();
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
    const HopSnapshot s = hop->snapshot();
    EXPECT_FALSE(std::isnan(s.stddev));
    EXPECT_GE(s.stddev, c.lo);
    EXPECT_LE(s.stddev, c.hi);
  }
}

TEST(Hop, LastTimeoutAndReachedFollowTheLatestOutcome) {
  auto hop = Hop::Create(3, nullptr);
  for (int i = 0; i < 3; ++i) hop->recordSent();
  hop->recordRecv(4, "198.18.0.1", true);
  hop->recordTimeout();
  HopSnapshot s = hop->snapshot();
  EXPECT_TRUE(s.lastTimeout);
  EXPECT_TRUE(s.reached);  // a timeout leaves the flag of the last reply
  EXPECT_EQ(s.last, 4);
  EXPECT_EQ(s.sent, 3);
  EXPECT_EQ(s.recv, 1);

  hop->recordRecv(5, "198.18.0.1", false);  // a Time Exceeded after an Echo Reply clears it
  s = hop->snapshot();
  EXPECT_FALSE(s.lastTimeout);
  EXPECT_FALSE(s.reached);
  EXPECT_EQ(s.last, 5);
}

TEST(Hop, TakeBackSent) {
  auto hop = Hop::Create(1, nullptr);
  hop->recordSent();
  hop->recordSent();
  hop->TakeBackSent();
  const HopSnapshot s = hop->snapshot();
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
        hop->recordTimeout();
      } else {
        hop->recordRecv(i + 1, "198.18.0.1", false);
      }
    }
    const std::vector<HistEntry> h = hop->snapshot().history;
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
  hop->recordRecv(1, "192.0.2.9", false);
  hop->recordRecv(1, "192.0.2.10", false);
  hop->recordRecv(1, "192.0.2.9", false);
  ASSERT_TRUE(watch.WaitForCopies(1));
  const HopSnapshot s = hop->snapshot();
  EXPECT_EQ(s.addrs, (std::vector<std::string>{"192.0.2.10", "192.0.2.9"}));
  EXPECT_EQ(s.host, "nine.example");
  EXPECT_EQ(watch.Asked(), std::vector<std::string>{"192.0.2.9"});  // once, for the first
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
    hop->recordRecv(1, "198.18.0.1", false);
    ASSERT_TRUE(watch.WaitForCopies(1));
    EXPECT_EQ(hop->snapshot().host, c.want);
  }
}

// The lookup thread holds the hop, so dropping every other reference mid-lookup is safe.
TEST(Hop, LookupOutlivesTheLastOtherReference) {
  LookupWatch watch;
  {
    auto hop = Hop::Create(1, watch.Make({"x.example."}));
    hop->recordRecv(1, "198.18.0.1", false);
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
  hop->recordRecv(1, "198.18.0.1", false);
  EXPECT_EQ(hop->snapshot().recv, 1);
  EXPECT_EQ(hop->snapshot().host, "");
  open.set_value();
  ASSERT_TRUE(watch.WaitForCopies(1));
  EXPECT_EQ(hop->snapshot().host, "late.example");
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
      const std::string addr = "198.18.0." + std::to_string(w + 1);
      for (int i = 0; i < kPerWorker; ++i) {
        hop->recordSent();
        if (i % 4 == 3) {
          hop->recordTimeout();
        } else if (i % 4 == 2) {
          hop->recordSent();  // a send that failed and is taken back
          hop->TakeBackSent();
          hop->recordRecv(3, addr, false);
        } else {
          hop->recordRecv(1, addr, false);
        }
      }
    });
  }
  bool consistent = true;
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) {
      const HopSnapshot s = hop->snapshot();
      consistent = consistent && s.recv <= s.sent &&
                   s.history.size() <= static_cast<size_t>(kHistoryLen) && s.loss >= 0 &&
                   s.loss <= 100 && !std::isnan(s.stddev);
    }
  });
  for (std::thread& t : threads) t.join();
  reader.join();
  ASSERT_TRUE(watch.WaitForCopies(1));

  EXPECT_TRUE(consistent);
  const HopSnapshot s = hop->snapshot();
  EXPECT_EQ(s.sent, kWorkers * kPerWorker);
  EXPECT_EQ(s.recv, kWorkers * kPerWorker * 3 / 4);
  EXPECT_DOUBLE_EQ(s.loss, 25);
  // Two replies of 1 ms for each of 3 ms: mean 5/3, squares mean 11/3.
  EXPECT_DOUBLE_EQ(s.avg, 5.0 / 3);
  EXPECT_NEAR(s.stddev, std::sqrt(11.0 / 3 - 25.0 / 9), 1e-9);
  EXPECT_EQ(s.best, 1);
  EXPECT_EQ(s.worst, 3);
  EXPECT_EQ(s.history.size(), static_cast<size_t>(kHistoryLen));
  EXPECT_EQ(s.addrs,
            (std::vector<std::string>{"198.18.0.1", "198.18.0.2", "198.18.0.3", "198.18.0.4"}));
  EXPECT_EQ(s.host, "h.example");
  EXPECT_EQ(watch.Asked().size(), 1u);
}

}  // namespace
}  // namespace pathgauge

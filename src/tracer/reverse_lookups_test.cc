#include "tracer/reverse_lookups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "hop/hop.h"
#include "testing/eventually.h"
#include "testing/fake_resolver.h"

namespace pathgauge {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kTarget = "198.18.3.2";
const std::string kRouter = "198.18.1.1";
const std::string kNameless = "198.18.9.9";  // its lookup fails

Ipv4 Ip(const std::string& text) { return Ipv4::Parse(text).value(); }

// Hops that share one lookup table over a fake resolver. Each hop's lookup thread holds the hop,
// so a hop whose only other owner is this rig has finished looking up.
struct Rig {
  Rig() {
    resolver.SetAddr(kTarget, std::vector<std::string>{"target.example."});
    resolver.SetAddr(kRouter, std::vector<std::string>{"r1.example."});
    resolver.SetAddr(kNameless, MakeError("Name or service not known"));
  }
  // The resolver must outlive every lookup thread, even when a test fails halfway.
  ~Rig() {
    resolver.ReleaseAddrLookups();
    EXPECT_TRUE(LookupsDone()) << "a lookup thread is still running";
  }

  // Holds on to the hop only here, so tests refer to hops by position.
  void AddHop(const std::string& firstResponder) {
    hops.push_back(Hop::Create(static_cast<int64_t>(hops.size()) + 1, lookup));
    hops.back()->RecordReply(Ip(firstResponder), milliseconds(1), false);
  }
  bool LookupsDone() {
    return Eventually(
        [this] {
          return std::all_of(hops.begin(), hops.end(),
                             [](const auto& h) { return h.use_count() == 1; });
        },
        std::chrono::seconds(30));
  }
  std::vector<std::string> Hosts() const {
    std::vector<std::string> out;
    for (const auto& h : hops) out.push_back(h->Snapshot().host);
    return out;
  }

  FakeResolver resolver;
  ReverseLookup lookup = SharedReverseLookup(&resolver);
  std::vector<std::shared_ptr<Hop>> hops;
};

TEST(ReverseLookups, OneQueryPerDistinctAddress) {
  struct Case {
    const char* name;
    std::vector<std::string> firstResponders;  // one hop each, recorded at once
    std::map<std::string, int> queries;
    std::vector<std::string> hosts;
  };
  const std::string t = "target.example";
  const Case cases[] = {
      {"two hops, one responder", {kTarget, kTarget}, {{kTarget, 1}}, {t, t}},
      {"different responders", {kRouter, kTarget}, {{kRouter, 1}, {kTarget, 1}}, {"r1.example", t}},
      {"a failed lookup is shared", {kNameless, kNameless}, {{kNameless, 1}}, {"", ""}},
      // A first round on a ten-hop path whose target is one hop away.
      {"hops beyond the target",
       {kRouter, kTarget, kTarget, kTarget, kTarget, kTarget, kTarget, kTarget, kTarget, kTarget},
       {{kRouter, 1}, {kTarget, 1}},
       {"r1.example", t, t, t, t, t, t, t, t, t}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    for (const std::string& addr : c.firstResponders) rig.AddHop(addr);
    ASSERT_TRUE(rig.LookupsDone());
    EXPECT_EQ(rig.Hosts(), c.hosts);
    int total = 0;
    for (const auto& [addr, n] : c.queries) {
      EXPECT_EQ(rig.resolver.AddrQueries(addr), n) << addr;
      total += n;
    }
    EXPECT_EQ(rig.resolver.AddrQueries(), total);

    // A hop that comes later gets the stored answer, a failure included, and asks nothing.
    rig.AddHop(c.firstResponders.front());
    ASSERT_TRUE(rig.LookupsDone());
    EXPECT_EQ(rig.hops.back()->Snapshot().host, c.hosts.front());
    EXPECT_EQ(rig.resolver.AddrQueries(), total);
  }
}

// The second hop asks while the first hop's query is still out: it records its reply without
// waiting, makes no query of its own, and gets the name when the first query answers.
TEST(ReverseLookups, SecondHopSharesALookupStillRunning) {
  Rig rig;
  rig.resolver.HoldAddrLookups();
  rig.AddHop(kTarget);
  ASSERT_TRUE(rig.resolver.WaitForAddrQueries(1, seconds(30)));

  std::future<void> second = std::async(std::launch::async, [&rig] { rig.AddHop(kTarget); });
  ASSERT_EQ(second.wait_for(seconds(30)), std::future_status::ready)
      << "recording the reply waited for the lookup";
  second.get();
  std::this_thread::sleep_for(milliseconds(50));  // room for a second query, were one made
  EXPECT_EQ(rig.resolver.AddrQueries(kTarget), 1);
  EXPECT_EQ(rig.hops[1]->Snapshot().host, "");
  EXPECT_EQ(rig.hops[1]->Snapshot().recv, 1);

  rig.resolver.ReleaseAddrLookups();
  ASSERT_TRUE(rig.LookupsDone());
  EXPECT_EQ(rig.Hosts(), (std::vector<std::string>{"target.example", "target.example"}));
  EXPECT_EQ(rig.resolver.AddrQueries(kTarget), 1);
}

// A resolver whose reverse lookups throw, as one that runs out of memory would, once let go.
class ThrowingResolver final : public Resolver {
 public:
  Result<std::vector<std::string>> LookupHost(const std::string&) override {
    return MakeError("not asked");
  }
  Result<std::vector<std::string>> LookupAddr(const std::string&) override {
    ++calls;
    released.get_future().wait();
    throw std::bad_alloc();
  }
  std::atomic<int> calls{0};
  std::promise<void> released;
};

// The exception is a failed lookup, for the hop that asked and for every hop that waits on the
// same answer; it ends nothing, and the address is not asked for again.
TEST(ReverseLookups, AnExceptionIsAFailedLookupForEveryHop) {
  auto resolver = std::make_unique<ThrowingResolver>();
  ReverseLookup lookup = SharedReverseLookup(resolver.get());
  std::vector<std::shared_ptr<Hop>> hops;
  for (int64_t ttl = 1; ttl <= 3; ++ttl) {
    hops.push_back(Hop::Create(ttl, lookup));
    hops.back()->RecordReply(Ip(kTarget), milliseconds(1), false);
  }
  ASSERT_TRUE(Eventually([&] { return resolver->calls > 0; }));
  std::this_thread::sleep_for(milliseconds(50));  // the other hops now wait on the first's answer
  resolver->released.set_value();
  for (const auto& h : hops) {
    ASSERT_TRUE(Eventually([&] { return h.use_count() == 1; }, std::chrono::seconds(30)))
        << "a lookup thread is still running";
    EXPECT_EQ(h->Snapshot().host, "");  // no name, as after any failed lookup
  }
  EXPECT_EQ(resolver->calls, 1);
  EXPECT_TRUE(lookup(Ip(kTarget)).empty());
  EXPECT_EQ(resolver->calls, 1);
}

}  // namespace
}  // namespace pathgauge

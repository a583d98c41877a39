#include "display/row_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "display/frame.h"
#include "display/render.h"
#include "testing/eventually.h"
#include "testing/tracer_rig.h"

namespace pathgauge {
namespace {

using std::chrono::seconds;

// The cache's own decisions: a row is formatted again exactly when its key differs from the one
// its kept text was made for, and the text appended is always the one made for the key.
TEST(RowCache, FormatsOnlyWhatItDoesNotHold) {
  auto a = Hop::Create(1, nullptr);
  auto b = Hop::Create(2, nullptr);
  struct Step {
    size_t row;
    RowKey key;
    bool formats;
  };
  const Step steps[] = {
      {0, {a.get(), 0}, true},   // nothing kept yet
      {0, {a.get(), 0}, false},  // the same key
      {0, {a.get(), 1}, true},   // the hop changed
      {0, {b.get(), 1}, true},   // another hop with the same count
      {1, {a.get(), 1}, true},   // a new row
      {0, {b.get(), 1}, false},  // row 1 left row 0 alone
      {5, {b.get(), 7}, true},   // rows in between stay unmade
      {3, {nullptr, 0}, true},   // an unmade row holds no key, not even the empty one
      {1, {a.get(), 1}, false}, {5, {b.get(), 7}, false},
  };
  RowCache cache;
  int made = 0;
  for (size_t k = 0; k < std::size(steps); ++k) {
    const Step& st = steps[k];
    SCOPED_TRACE(k);
    const std::string want = "row " + std::to_string(st.row) + " of " +
                             std::to_string(reinterpret_cast<uintptr_t>(st.key.hop)) + "/" +
                             std::to_string(st.key.changes) + "\n";
    std::string out = "before\n";
    const int madeBefore = made;
    cache.Append(out, st.row, st.key, [&](std::string& text) {
      EXPECT_EQ(text, "");
      ++made;
      text += want;
    });
    EXPECT_EQ(made - madeBefore, st.formats ? 1 : 0);
    EXPECT_EQ(out, "before\n" + want);
  }
}

// Frames drawn through one cache while hops change and the shown rows come and go: each is the
// frame made without a cache, byte for byte, and only the rows of changed hops take a snapshot.
TEST(RowCache, CachedFrameIsTheFreshFrame) {
  std::promise<void> namesOpen;
  const std::shared_future<void> gate = namesOpen.get_future().share();
  const ReverseLookup lookup = [gate](const std::string& addr) -> std::vector<std::string> {
    gate.wait();
    return {"r-" + addr + ".example."};
  };
  std::vector<std::shared_ptr<Hop>> hops;
  for (int64_t ttl = 1; ttl <= 4; ++ttl) hops.push_back(Hop::Create(ttl, lookup));
  Hop& h1 = *hops[0];
  Hop& h2 = *hops[1];
  Hop& h3 = *hops[2];
  Hop& h4 = *hops[3];

  struct Step {
    const char* name;
    std::function<void()> act;
    int64_t rows;
    int snapshots;  // rows the cached frame makes
  };
  const Step steps[] = {
      {"first frame", [] {}, 4, 4},
      {"nothing changed", [] {}, 4, 0},
      {"a probe sent", [&] { h2.recordSent(); }, 4, 1},
      {"two answers",
       [&] {
         h1.recordRecv(1.25, "198.18.0.1", false);
         h3.recordRecv(7.5, "198.18.0.3", false);
       },
       4, 2},
      {"a timeout", [&] { h4.recordTimeout(); }, 4, 1},
      {"the path ends at hop 3", [&] { h3.recordRecv(8, "198.18.0.3", true); }, 3, 1},
      {"the end moves to hop 2", [&] { h2.recordRecv(4, "198.18.0.2", true); }, 2, 1},
      {"hops 3 and 4 back in view unchanged", [] {}, 4, 0},
      {"no rows", [] {}, 0, 0},
      {"names arrive",
       [&] {
         namesOpen.set_value();
         ASSERT_TRUE(Eventually([&] {
           return !h1.snapshot().host.empty() && !h2.snapshot().host.empty() &&
                  !h3.snapshot().host.empty();
         }));
       },
       4, 3},
      {"an untimed answer, a send taken back",
       [&] {
         h1.recordRecvUntimed("198.18.0.11", false);
         h4.recordSent();
         h4.TakeBackSent();
       },
       4, 2},
      {"a second responder at hop 3", [&] { h3.recordRecv(9, "198.18.0.33", false); }, 4, 1},
      {"the strip fills and scrolls",
       [&] {
         for (int i = 0; i < kHistoryLen + 3; ++i) h2.recordRecv(4 + i % 5, "198.18.0.2", true);
       },
       4, 1},
  };
  const Ipv4 ip{{198, 18, 0, 4}};
  RowCache cache;
  int snapshots = 0;
  const SnapshotSource counted = [&](int64_t i) {
    ++snapshots;
    return hops[static_cast<size_t>(i)]->snapshot();
  };
  const SnapshotSource fresh = [&](int64_t i) { return hops[static_cast<size_t>(i)]->snapshot(); };
  const RowKeySource keyOf = [&](int64_t i) {
    const Hop& h = *hops[static_cast<size_t>(i)];
    return RowKey{&h, h.changes()};
  };
  for (size_t k = 0; k < std::size(steps); ++k) {
    const Step& st = steps[k];
    SCOPED_TRACE(st.name);
    st.act();
    const Duration elapsed = seconds(static_cast<int64_t>(k));  // the title is never kept
    snapshots = 0;
    const std::string cached =
        FormatFrame("r.example", ip, elapsed, st.rows, counted, keyOf, cache);
    EXPECT_EQ(snapshots, st.snapshots);
    EXPECT_EQ(cached, FormatFrame("r.example", ip, elapsed, st.rows, fresh));
  }
  EXPECT_NE(FormatFrame("r.example", ip, Duration(0), 4, fresh).find("r-198.18.0.3.example"),
            std::string::npos);
}

// The live frame with a cache against the live frame without, as a tracer runs: probes, answers
// that end the path and lower the rows shown, and timeouts swept.
TEST(RowCache, LiveFrameWithTheCacheIsTheLiveFrame) {
  SteppedTracer rig(5, seconds(1), seconds(3));
  RowCache cache;
  const auto same = [&](const char* when) {
    SCOPED_TRACE(when);
    const std::string cached = RenderFrame(*rig.tracer, cache);
    EXPECT_EQ(cached, RenderFrame(*rig.tracer));
    EXPECT_EQ(cached, RenderFrame(*rig.tracer, cache));  // again, all of it from the cache
  };
  same("before any probe");
  std::vector<int> seqs;
  for (int64_t ttl = 1; ttl <= 5; ++ttl) seqs.push_back(rig.SendProbe(ttl));
  same("probes sent");
  rig.clock.Advance(std::chrono::milliseconds(12));
  rig.tracer->handleReply(seqs[0], "198.18.0.1", rig.clock.Now(), false);
  rig.tracer->handleReply(seqs[2], kRigTarget.ToString(), rig.clock.Now(), true);
  ASSERT_EQ(rig.tracer->MaxActive(), 3);
  same("answers, the path ends at hop 3");
  rig.clock.Advance(seconds(4));
  rig.tracer->sweep(rig.clock.Now());
  same("the rest timed out");
}

}  // namespace
}  // namespace pathgauge

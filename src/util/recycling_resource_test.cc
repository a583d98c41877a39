#include "util/recycling_resource.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <unordered_map>

namespace pathgauge {
namespace {

// Counts what reaches the system's allocator through it.
class CountingResource final : public std::pmr::memory_resource {
 public:
  int64_t allocations = 0;
  int64_t outstanding = 0;

 private:
  void* do_allocate(size_t bytes, size_t align) override {
    ++allocations;
    ++outstanding;
    return std::pmr::new_delete_resource()->allocate(bytes, align);
  }
  void do_deallocate(void* p, size_t bytes, size_t align) override {
    --outstanding;
    std::pmr::new_delete_resource()->deallocate(p, bytes, align);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

TEST(RecyclingResource, AGivenBackBlockServesTheNextRequestOfItsSize) {
  // A block of `first` bytes is given back, then `second` bytes are asked for: the same block
  // where both round to the same step, else a new one from upstream. Blocks too large or too
  // strictly aligned to keep go back at once.
  constexpr size_t kMax = RecyclingResource::kLargestKept;
  constexpr size_t kWide = 2 * alignof(std::max_align_t);
  struct Case {
    const char* name;
    size_t first, second, align;
    bool reused;
  };
  const Case cases[] = {
      {"same size", 56, 56, 8, true},
      {"same step", 50, 56, 8, true},
      {"next step", 56, 57, 8, false},
      {"smaller step", 56, 48, 8, false},
      {"the largest kept", kMax, kMax, 8, true},
      {"too large to keep", kMax + 1, kMax + 1, 8, false},
      {"aligned beyond what is kept", 64, 64, kWide, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingResource upstream;
    {
      RecyclingResource pool(&upstream);
      void* a = pool.allocate(c.first, c.align);
      pool.deallocate(a, c.first, c.align);
      const bool keptFirst = c.first <= kMax && c.align <= alignof(std::max_align_t);
      EXPECT_EQ(upstream.outstanding, keptFirst ? 1 : 0);
      void* b = pool.allocate(c.second, c.align);
      EXPECT_EQ(b == a && upstream.allocations == 1, c.reused);
      pool.deallocate(b, c.second, c.align);
    }
    EXPECT_EQ(upstream.outstanding, 0) << "a block kept past the resource's end";
  }
}

TEST(RecyclingResource, ATableThatChurnsStopsAllocating) {
  // Entries filed and taken out again and again, at most 64 at a time, as probes are: once the
  // table has held its most, nothing more comes from upstream.
  CountingResource upstream;
  {
    RecyclingResource pool(&upstream);
    std::pmr::unordered_map<int64_t, int64_t> table(&pool);
    int64_t afterFirstRound = 0;
    for (int64_t round = 0; round < 100; ++round) {
      for (int64_t i = 0; i < 64; ++i) table[round * 64 + i] = i;
      for (int64_t i = 0; i < 64; ++i) table.erase(round * 64 + i);
      if (round == 0) afterFirstRound = upstream.allocations;
    }
    EXPECT_EQ(upstream.allocations, afterFirstRound);
  }
  EXPECT_EQ(upstream.outstanding, 0);
}

}  // namespace
}  // namespace pathgauge

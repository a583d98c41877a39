#include "util/ticker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pathgauge {
namespace {

using std::chrono::milliseconds;

// A consumer that asks for the next tick at each of `asks` (ms after the start) gets these due
// times (ms after the start). Ticks fall due every 200 ms, the first one period after the start.
TEST(Ticker, FirstTickOnePeriodInAndMissedTicksDropped) {
  struct Case {
    const char* name;
    std::vector<int> asks;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"first tick one period after the start", {0}, {200}},
      {"a consumer on time gets every tick", {0, 200, 400, 600}, {200, 400, 600, 800}},
      // Busy from 400 until 1050: the tick of 600 waited and comes at once; those of 800 and
      // 1000 are dropped rather than delivered back to back.
      {"missed ticks do not pile up", {0, 200, 1050, 1050}, {200, 400, 600, 1200}},
      {"a tick due at the very instant is dropped too",
       {0, 200, 1000, 1000},
       {200, 400, 600, 1200}},
      {"late for the first tick", {450, 450}, {200, 600}},
  };
  const SteadyTime start = SteadyTime{} + std::chrono::hours(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ticker ticker(start, milliseconds(200));
    std::vector<int> got;
    for (int ask : c.asks) {
      got.push_back(
          static_cast<int>((ticker.Next(start + milliseconds(ask)) - start) / milliseconds(1)));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(Ticker, SkipBeforeDropsTheTicksBeforeAnInstant) {
  const SteadyTime start = SteadyTime{} + std::chrono::hours(1);
  struct Case {
    const char* name;
    int skipTo;
    int want;  // the next tick, ms after the start
  };
  const Case cases[] = {
      {"before the next tick: nothing dropped", 150, 200},
      {"at a tick: that one stays", 600, 600},
      {"between ticks: the one after", 601, 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ticker ticker(start, milliseconds(200));
    ticker.SkipBefore(start + milliseconds(c.skipTo));
    EXPECT_EQ(ticker.Due(), start + milliseconds(c.want));
    EXPECT_EQ(ticker.Next(start), start + milliseconds(c.want));
  }
}

}  // namespace
}  // namespace pathgauge

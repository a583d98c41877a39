// The table's share of one probe's cost: filed before the send, then matched by its answer or
// left for a sweep that finds nothing to expire yet. (The whole program's cost per probe: the
// bench scripts.)
#include <benchmark/benchmark.h>

#include <chrono>

#include "tracer/probe_table.h"
#include "util/clock.h"

namespace pathgauge {
namespace {

void BM_FileAndMatch(benchmark::State& state) {
  ProbeTable table(30);
  const SteadyTime now = SystemClock().Now();
  int64_t ttl = 0;
  for (auto _ : state) {
    ttl = ttl % 30 + 1;
    benchmark::DoNotOptimize(table.Match(table.File(ttl, now)));
  }
}
BENCHMARK(BM_FileAndMatch);

// 30 hops for 3 s at a round a second: 90 probes pending, none old enough.
void BM_SweepThatExpiresNothing(benchmark::State& state) {
  ProbeTable table(30);
  const SteadyTime now = SystemClock().Now();
  for (int i = 0; i < 90; ++i) (void)table.File(i % 30 + 1, now);
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.Expire(now, std::chrono::seconds(3)));
    benchmark::DoNotOptimize(table.OldestFiling());
  }
}
BENCHMARK(BM_SweepThatExpiresNothing);

}  // namespace
}  // namespace pathgauge

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "hop/hop.h"

namespace pathgauge {
namespace {

// A hop as the screen sees it after a while: three responders and a full history ring.
std::shared_ptr<Hop> FullHop() {
  auto hop = Hop::Create(4, nullptr);
  const std::string addrs[] = {"198.18.0.1", "198.18.0.10", "198.18.0.2"};
  for (int i = 0; i < 40; ++i) {
    hop->recordSent();
    if (i % 7 == 6) {
      hop->recordTimeout();
    } else {
      hop->recordRecv(1.5 + i % 5, addrs[i % 3], false);
    }
  }
  return hop;
}

// Once per shown hop on every redraw.
void BM_HopSnapshot(benchmark::State& state) {
  static std::shared_ptr<Hop> hop;
  if (state.thread_index() == 0) hop = FullHop();
  for (auto _ : state) {
    HopSnapshot s = hop->snapshot();
    benchmark::DoNotOptimize(s);
  }
  if (state.thread_index() == 0) hop.reset();
}
BENCHMARK(BM_HopSnapshot);
BENCHMARK(BM_HopSnapshot)->Threads(4);

// Once per matched reply, on the receive task.
void BM_HopRecordRecv(benchmark::State& state) {
  auto hop = FullHop();
  const std::string addr = "198.18.0.2";
  double rtt = 1;
  for (auto _ : state) {
    hop->recordRecv(rtt, addr, false);
    rtt = rtt < 50 ? rtt + 0.25 : 1;
    benchmark::DoNotOptimize(hop.get());
  }
}
BENCHMARK(BM_HopRecordRecv);

}  // namespace
}  // namespace pathgauge

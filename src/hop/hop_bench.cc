#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "hop/hop.h"

namespace pathgauge {
namespace {

// A hop as the screen sees it after a while: three responders and a full history ring.
std::shared_ptr<Hop> FullHop() {
  auto hop = Hop::Create(4, nullptr);
  const Ipv4 addrs[] = {{{198, 18, 0, 1}}, {{198, 18, 0, 10}}, {{198, 18, 0, 2}}};
  for (int i = 0; i < 40; ++i) {
    hop->RecordSent();
    if (i % 7 == 6) {
      hop->RecordTimeout();
    } else {
      hop->RecordReply(addrs[i % 3], std::chrono::microseconds(1500 + i % 5 * 1000), false);
    }
  }
  return hop;
}

// Once per shown hop on every redraw.
void BM_HopSnapshot(benchmark::State& state) {
  static std::shared_ptr<Hop> hop;
  if (state.thread_index() == 0) hop = FullHop();
  for (auto _ : state) {
    HopSnapshot s = hop->Snapshot();
    benchmark::DoNotOptimize(s);
  }
  if (state.thread_index() == 0) hop.reset();
}
BENCHMARK(BM_HopSnapshot);
BENCHMARK(BM_HopSnapshot)->Threads(4);

// Once per matched reply, on the receive task.
void BM_HopRecordReply(benchmark::State& state) {
  auto hop = FullHop();
  const Ipv4 addr{{198, 18, 0, 2}};
  std::chrono::microseconds rtt(1000);
  for (auto _ : state) {
    hop->RecordReply(addr, rtt, false);
    rtt = rtt.count() < 50000 ? rtt + std::chrono::microseconds(250)
                              : std::chrono::microseconds(1000);
    benchmark::DoNotOptimize(hop.get());
  }
}
BENCHMARK(BM_HopRecordReply);

}  // namespace
}  // namespace pathgauge

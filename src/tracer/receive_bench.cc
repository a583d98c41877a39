// The receive thread's work for one message, the read itself left out: parse, match, record, with
// the kernel's receive instant checked and used. (The reads: platform/icmp_socket_bench.cc.)
#include <benchmark/benchmark.h>

#include "testing/bench_tracer.h"
#include "testing/fake_clock.h"
#include "testing/packets.h"
#include "tracer/tracer.h"

namespace pathgauge {
namespace {

void HandleMessage(benchmark::State& state, std::span<const uint8_t> msg) {
  FakeClock clock;
  Result<std::unique_ptr<Tracer>> made = BenchTracer(&clock);
  if (!made.ok()) {
    state.SkipWithError(made.error().message.c_str());
    return;
  }
  Tracer& tracer = **made;
  const PeerAddr from{PeerAddr::Kind::kIp, Ipv4{packets::kRouter}, 0, ""};
  const SteadyTime sent = clock.Now();
  const SteadyTime now = sent + std::chrono::microseconds(1234);
  const SteadyTime stamped = sent + std::chrono::microseconds(1000);
  for (auto _ : state) {
    // Each message answers a probe, so its entry is filed again every time.
    tracer.FilePendingForTest(packets::kProbeSeq, 5, sent);
    tracer.handleMessage(msg, from, now, stamped);
  }
  const HopSnapshot hop = tracer.hops()[4]->Snapshot();
  benchmark::DoNotOptimize(hop.recv);
  if (hop.recv != static_cast<int64_t>(state.iterations())) state.SkipWithError("not matched");
}

void BM_HandleEchoReply(benchmark::State& state) { HandleMessage(state, packets::kEchoReply); }
void BM_HandleTimeExceeded(benchmark::State& state) {
  HandleMessage(state, packets::kTimeExceeded);
}
BENCHMARK(BM_HandleEchoReply);
BENCHMARK(BM_HandleTimeExceeded);

}  // namespace
}  // namespace pathgauge

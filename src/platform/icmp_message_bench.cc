#include <benchmark/benchmark.h>

#include "platform/icmp_message.h"
#include "testing/packets.h"

namespace pathgauge {
namespace {

// Every received packet goes through ParseIcmp, on the receive thread.
void BM_ParseIcmpTimeExceeded(benchmark::State& state) {
  for (auto _ : state) {
    Result<IcmpMessage> m = ParseIcmp(packets::kTimeExceeded);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ParseIcmpTimeExceeded);

void BM_ParseIcmpEchoReply(benchmark::State& state) {
  for (auto _ : state) {
    Result<IcmpMessage> m = ParseIcmp(packets::kEchoReply);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ParseIcmpEchoReply);

}  // namespace
}  // namespace pathgauge

// The prober's own work for one probe, the send itself left out: number, file, encode, count and
// hand it to a socket that sends nothing, then the answer that takes its entry out again. The
// clock is the system's, since its readings are part of the cost. (The sends: the bench scripts.)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "testing/bench_tracer.h"
#include "tracer/tracer.h"

namespace pathgauge {
namespace {

// Takes every probe and sends nothing; remembers the last one's sequence number, and gives an
// attempt instant as a real socket does.
class NullSocket final : public IcmpSocket {
 public:
  std::optional<uint16_t> KernelIdentifier() const override { return std::nullopt; }
  Result<void> SetTtl(int ttl) override {
    ttl_ = ttl;
    return Ok();
  }
  Result<void> SendTo(std::span<const uint8_t> msg, Ipv4 /*dst*/) override {
    attempt_ = SystemClock().Now();
    lastSeq_ = msg.size() >= 8 ? (msg[6] << 8 | msg[7]) : 0;
    benchmark::DoNotOptimize(msg.data());
    return Ok();
  }
  std::optional<SteadyTime> SendAttemptAt() override { return attempt_; }
  Result<void> SetReadDeadline(SteadyTime /*deadline*/) override { return Ok(); }
  Result<size_t> ReceiveBatch(std::span<ReceiveSlot> /*slots*/) override {
    return MakeError("nothing to read");
  }
  void Close() override {}

  int64_t lastSeq() const { return lastSeq_; }

 private:
  int ttl_ = 0;
  int64_t lastSeq_ = 0;
  std::optional<SteadyTime> attempt_;
};

void BM_SendProbe(benchmark::State& state) {
  Result<std::unique_ptr<Tracer>> made = BenchTracer(nullptr);
  if (!made.ok()) {
    state.SkipWithError(made.error().message.c_str());
    return;
  }
  Tracer& tracer = **made;
  auto owned = std::make_unique<NullSocket>();
  NullSocket& socket = *owned;
  tracer.SetSocketForTest(std::move(owned));
  const Ipv4 peer{{198, 19, 0, 1}};
  int64_t ttl = 0;
  for (auto _ : state) {
    ttl = ttl % 3 + 1;
    tracer.sendProbe(ttl);
    // Not the target's answer, so that the rows in use stay.
    tracer.handleReply(socket.lastSeq(), peer, SystemClock().Now(), false);
  }
  if (tracer.PendingCount() != 0) state.SkipWithError("an entry stayed");
}
BENCHMARK(BM_SendProbe);

}  // namespace
}  // namespace pathgauge

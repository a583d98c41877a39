// Reading queued messages from a real ICMP socket, in batches and one read per message, and a raw
// send with its transmit stamp read back. Runs as root in a private network namespace, on its
// loopback; elsewhere it reports why it cannot.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/icmp_message.h"
#include "platform/icmp_socket.h"
#include "platform/linux/icmp_socket_kind.h"

namespace pathgauge {
namespace {

constexpr size_t kProbes = 16;  // per turn; a raw socket reads each request and its reply

// The benchmark thread moves into a network namespace of its own, once, where only its own
// packets travel. The namespace goes with the process.
std::string EnterPrivateNetns() {
  static const std::string failure = [] {
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET) failed: needs root");
    if (std::system("ip link set lo up") != 0) return std::string("cannot bring lo up");
    return std::string();
  }();
  return failure;
}

// A raw socket in the private namespace, or null with the reason given to `state`.
std::unique_ptr<IcmpSocket> OpenRaw(benchmark::State& state) {
  if (std::string err = EnterPrivateNetns(); !err.empty()) {
    state.SkipWithError(err.c_str());
    return nullptr;
  }
  Result<std::unique_ptr<IcmpSocket>> opened = OpenIcmpSocketOfKind(IcmpSocketKind::kRaw);
  if (!opened.ok()) {
    state.SkipWithError(opened.error().message.c_str());
    return nullptr;
  }
  return std::move(opened).value();
}

// `n` slots of 1500 bytes each.
struct Slots {
  explicit Slots(size_t n) : storage(n * 1500), slots(n) {
    for (size_t i = 0; i < n; ++i)
      slots[i].buf = std::span<uint8_t>(storage).subspan(i * 1500, 1500);
  }
  std::vector<uint8_t> storage;
  std::vector<ReceiveSlot> slots;
};

void ReadQueued(benchmark::State& state, size_t batch) {
  std::unique_ptr<IcmpSocket> opened = OpenRaw(state);
  if (!opened) return;
  IcmpSocket& s = *opened;
  const uint8_t data[] = {'p', 'a', 't', 'h', 'g', 'a', 'u', 'g', 'e'};
  const std::vector<uint8_t> probe = std::move(EncodeEcho(kIcmpEchoRequest, 1, 1, data)).value();
  const Ipv4 lo{{127, 0, 0, 1}};
  Slots in(batch);
  std::vector<ReceiveSlot>& slots = in.slots;
  (void)s.SetReadDeadline(SystemClock().Now() + std::chrono::hours(1));
  int64_t messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < kProbes; ++i) (void)s.SendTo(probe, lo);
    state.ResumeTiming();
    for (size_t left = 2 * kProbes; left > 0;) {
      Result<size_t> n = s.ReceiveBatch(std::span<ReceiveSlot>(slots).first(std::min(batch, left)));
      if (!n.ok()) {
        state.SkipWithError(n.error().message.c_str());
        return;
      }
      benchmark::DoNotOptimize(slots[0].got.kernelWallNs);
      left -= *n;
      messages += static_cast<int64_t>(*n);
    }
  }
  state.SetItemsProcessed(messages);
}

// One probe out of a raw socket with its time-to-live, and its share of taking the transmit
// stamps, which a reader takes sixteen at a time.
void BM_SendWithTransmitStamp(benchmark::State& state) {
  std::unique_ptr<IcmpSocket> opened = OpenRaw(state);
  if (!opened) return;
  IcmpSocket& s = *opened;
  const uint8_t data[] = {'p', 'a', 't', 'h', 'g', 'a', 'u', 'g', 'e'};
  const Ipv4 lo{{127, 0, 0, 1}};
  Slots in(64);
  std::vector<ReceiveSlot>& slots = in.slots;
  uint16_t seq = 0;
  int64_t stamped = 0;
  for (auto _ : state) {
    const std::vector<uint8_t> probe =
        std::move(EncodeEcho(kIcmpEchoRequest, 1, ++seq, data)).value();
    (void)s.SetTtl(64);
    (void)s.SendTo(probe, lo);
    if (seq % 16 == 0) {  // the stamps taken as a reader would; what came back read off untimed
      SendStamp stamps[16];
      stamped += static_cast<int64_t>(s.TakeSendStamps(stamps));
      state.PauseTiming();
      (void)s.SetReadDeadline(SystemClock().Now());
      while (s.ReceiveBatch(slots).ok()) {
      }
      state.ResumeTiming();
    }
  }
  state.counters["stamped"] =
      benchmark::Counter(static_cast<double>(stamped), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SendWithTransmitStamp);

void BM_ReadQueuedOneByOne(benchmark::State& state) { ReadQueued(state, 1); }
void BM_ReadQueuedInBatches(benchmark::State& state) { ReadQueued(state, 32); }
BENCHMARK(BM_ReadQueuedOneByOne);
BENCHMARK(BM_ReadQueuedInBatches);

}  // namespace
}  // namespace pathgauge

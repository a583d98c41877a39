// Reading queued answers from a real socket of either kind, in batches and one read per answer,
// and a send with its share of the transmit stamps taken by the reads. Runs as root in a private
// network namespace, on its loopback; elsewhere it reports why it cannot.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/linux/socket_parts.h"
#include "platform/probe_socket.h"

namespace pathgauge {
namespace {

constexpr size_t kProbes = 16;  // per turn; a raw socket reads each request too, and drops it
const Ipv4 kLoopback{{127, 0, 0, 1}};

// The benchmark thread moves into a network namespace of its own, once, where only its own
// packets travel. The namespace goes with the process.
std::string EnterPrivateNetns() {
  static const std::string failure = [] {
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET) failed: needs root");
    // A new namespace lets no group open a datagram ICMP socket until told.
    if (std::system("ip link set lo up && "
                    "echo '0 2147483647' > /proc/sys/net/ipv4/ping_group_range") != 0) {
      return std::string("cannot bring lo up or open datagram ICMP sockets");
    }
    return std::string();
  }();
  return failure;
}

// A socket of `kind` in the private namespace, or null with the reason given to `state`.
std::unique_ptr<ProbeSocket> Open(benchmark::State& state, SocketKind kind) {
  if (std::string err = EnterPrivateNetns(); !err.empty()) {
    state.SkipWithError(err.c_str());
    return nullptr;
  }
  Result<std::unique_ptr<ProbeSocket>> opened =
      OpenSocketOfKind(kind, ProbeSocketSettings{1, std::chrono::seconds(1), nullptr});
  if (!opened.ok()) {
    state.SkipWithError(opened.error().message.c_str());
    return nullptr;
  }
  return std::move(opened).value();
}

void ReadQueued(benchmark::State& state, SocketKind kind, size_t batch) {
  std::unique_ptr<ProbeSocket> s = Open(state, kind);
  if (!s) return;
  std::array<Answer, 64> out;
  const SteadyTime deadline = SystemClock().Now() + std::chrono::hours(1);
  uint16_t seq = 0;
  int64_t answers = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < kProbes; ++i) (void)s->Send(kLoopback, ++seq, 64);
    state.ResumeTiming();
    for (size_t left = kProbes; left > 0;) {
      Result<size_t> n =
          s->Read(std::span(out).first(std::min(batch, left)), deadline, Duration::zero());
      if (!n.ok()) {
        state.SkipWithError(n.error().message.c_str());
        return;
      }
      benchmark::DoNotOptimize(out[0].rtt);
      left -= *n;
      answers += static_cast<int64_t>(*n);
    }
  }
  state.SetItemsProcessed(answers);
}

// One probe out, and its share of reading back what came of it, sixteen at a time: the transmit
// stamps are taken there.
void BM_SendAndReadBack(benchmark::State& state, SocketKind kind) {
  std::unique_ptr<ProbeSocket> s = Open(state, kind);
  if (!s) return;
  std::array<Answer, 64> out;
  uint16_t seq = 0;
  for (auto _ : state) {
    (void)s->Send(kLoopback, ++seq, 64);
    if (seq % 16 == 0) {
      for (size_t left = 16; left > 0;) {
        Result<size_t> n =
            s->Read(out, SystemClock().Now() + std::chrono::seconds(1), Duration::zero());
        if (!n.ok()) break;
        left -= std::min(left, *n);
      }
    }
  }
}

void BM_ReadQueuedOneByOne(benchmark::State& state, SocketKind kind) { ReadQueued(state, kind, 1); }
void BM_ReadQueuedInBatches(benchmark::State& state, SocketKind kind) {
  ReadQueued(state, kind, 32);
}
BENCHMARK_CAPTURE(BM_SendAndReadBack, raw, SocketKind::kRaw);
BENCHMARK_CAPTURE(BM_SendAndReadBack, datagram, SocketKind::kDatagram);
BENCHMARK_CAPTURE(BM_ReadQueuedOneByOne, raw, SocketKind::kRaw);
BENCHMARK_CAPTURE(BM_ReadQueuedOneByOne, datagram, SocketKind::kDatagram);
BENCHMARK_CAPTURE(BM_ReadQueuedInBatches, raw, SocketKind::kRaw);
BENCHMARK_CAPTURE(BM_ReadQueuedInBatches, datagram, SocketKind::kDatagram);

}  // namespace
}  // namespace pathgauge

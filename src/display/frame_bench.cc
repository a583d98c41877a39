#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "display/frame.h"
#include "display/row.h"
#include "hop/hop.h"
#include "platform/console.h"

namespace pathgauge {
namespace {

// A hop with every column filled: a name, three responders, five-digit counts and a full strip
// that mixes levels, spikes and timeouts.
HopSnapshot FullHop(int64_t ttl) {
  HopSnapshot s;
  s.ttl = ttl;
  s.addrs = {"198.18.3.1", "198.18.3.2", "198.18.3.3"};
  s.host = "core1.fra.example-transit.net";
  s.sent = 12345;
  s.recv = 11000;
  s.loss = 1345.0 / 12345 * 100;
  s.last = 23.4;
  s.avg = 21.7;
  s.best = 9.8;
  s.worst = 97.3;
  s.stddev = 6.1;
  s.reached = ttl % 2 == 0;
  for (int i = 0; i < kHistoryLen; ++i) {
    s.history.push_back(i % 7 == 3 ? HistEntry{true, 0} : HistEntry{false, 9.8 + i * 3.5});
  }
  return s;
}

// Standard output sent to /dev/null while it lives, so a benchmark can write as the program does.
class StdoutToNull {
 public:
  StdoutToNull() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ok_ = saved_ >= 0 && null >= 0 && dup2(null, STDOUT_FILENO) >= 0;
    if (null >= 0) close(null);
  }
  ~StdoutToNull() {
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  bool ok_ = false;
};

// A whole frame as the run loop makes it: built in memory, written with one call.
void BM_WriteFrame(benchmark::State& state) {
  const int64_t rows = state.range(0);
  std::vector<HopSnapshot> hops;
  for (int64_t i = 0; i < rows; ++i) hops.push_back(FullHop(i + 1));
  const Ipv4 ip{{198, 18, 3, 3}};
  StdoutToNull null;
  if (!null.ok()) {
    state.SkipWithError("cannot send standard output to /dev/null");
    return;
  }
  for (auto _ : state) {
    // Each row gets a copy, as a fresh snapshot would be.
    const std::string frame =
        FormatFrame("target.example", ip, std::chrono::seconds(4000), rows,
                    [&hops](int64_t i) { return hops[static_cast<size_t>(i)]; });
    benchmark::DoNotOptimize(WriteStdout(frame));
  }
}
BENCHMARK(BM_WriteFrame)->Arg(30)->Arg(255)->Unit(benchmark::kMicrosecond);

// A hop as a long run leaves it: three responders, timeouts among the replies, a full strip.
std::shared_ptr<Hop> BusyHop(int64_t ttl) {
  std::shared_ptr<Hop> hop = Hop::Create(ttl, nullptr);
  for (int i = 0; i < 40; ++i) {
    hop->recordSent();
    if (i % 9 == 4) {
      hop->recordTimeout();
    } else {
      hop->recordRecv(9.8 + i * 1.5, "198.18.3." + std::to_string(1 + i % 3), ttl % 2 == 0);
    }
  }
  return hop;
}

// The live frame of `rows` hops as the screen makes and writes it: each row from a fresh snapshot
// of its hop.
void BM_LiveFrame(benchmark::State& state) {
  const int64_t rows = state.range(0);
  std::vector<std::shared_ptr<Hop>> hops;
  for (int64_t i = 0; i < rows; ++i) hops.push_back(BusyHop(i + 1));
  const Ipv4 ip{{198, 18, 3, 3}};
  StdoutToNull null;
  if (!null.ok()) {
    state.SkipWithError("cannot send standard output to /dev/null");
    return;
  }
  for (auto _ : state) {
    const std::string frame =
        FormatFrame("target.example", ip, std::chrono::seconds(4000), rows,
                    [&hops](int64_t i) { return hops[static_cast<size_t>(i)]->snapshot(); });
    benchmark::DoNotOptimize(WriteStdout(frame));
  }
}
BENCHMARK(BM_LiveFrame)->Arg(30)->Unit(benchmark::kMicrosecond);

// What each shown hop adds to a frame: its snapshot under the hop's lock, then its row in the
// frame's buffer (the frame's one write is BM_WriteFrame's).
void BM_SnapshotAndRow(benchmark::State& state) {
  std::shared_ptr<Hop> hop = BusyHop(7);
  std::string frame;
  for (auto _ : state) {
    frame.clear();
    renderHopRow(hop->snapshot(), frame);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_SnapshotAndRow);

}  // namespace
}  // namespace pathgauge

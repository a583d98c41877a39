#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "display/frame.h"
#include "display/row.h"
#include "hop/hop.h"
#include "platform/console.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/fake_resolver.h"
#include "testing/inert_deps.h"

namespace pathgauge {
namespace {

// The responders of every busy hop; the first one's reverse name is long enough to be cut.
const Ipv4 kResponders[] = {{{198, 18, 3, 1}}, {{198, 18, 3, 2}}, {{198, 18, 3, 3}}};

// A hop as a long run leaves it: three responders, timeouts among the replies, a full strip, and
// the path's end on every second hop.
void MakeBusy(Hop& hop) {
  for (int i = 0; i < 40; ++i) {
    hop.RecordSent();
    if (i % 9 == 4) {
      hop.RecordTimeout();
    } else {
      hop.RecordReply(kResponders[i % 3], std::chrono::microseconds(9800 + i * 1500),
                      hop.ttl() % 2 == 0);
    }
  }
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

// A whole live frame of `rows` busy hops as the run loop makes it: a snapshot of each hop and its
// row, built in memory, written with one call.
void BM_WriteFrame(benchmark::State& state) {
  const int64_t rows = state.range(0);
  LastingResolver().SetHost("target.example", std::vector<std::string>{"198.18.3.3"});
  LastingResolver().SetAddr(kResponders[0].ToString(),
                            std::vector<std::string>{"core1.fra.example-transit.net."});
  FakeClock clock;
  TracerDeps deps;
  KeepOffTheSystem(deps);
  deps.resolver = &LastingResolver();
  deps.clock = &clock;
  Result<std::unique_ptr<Tracer>> made =
      NewTracer("target.example", rows, std::chrono::seconds(1), std::chrono::seconds(3), deps);
  if (!made.ok()) {
    state.SkipWithError(made.error().message.c_str());
    return;
  }
  const Tracer& tracer = **made;
  for (const std::shared_ptr<Hop>& hop : tracer.hops()) MakeBusy(*hop);
  const auto named = [&tracer] {
    for (const std::shared_ptr<Hop>& hop : tracer.hops()) {
      if (hop->Snapshot().host.empty()) return false;
    }
    return true;
  };
  if (!Eventually(named)) {
    state.SkipWithError("the reverse names did not arrive");
    return;
  }
  clock.Advance(std::chrono::seconds(4000));
  StdoutToNull null;
  if (!null.ok()) {
    state.SkipWithError("cannot send standard output to /dev/null");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(WriteStdout(RenderFrame(tracer)));
}
BENCHMARK(BM_WriteFrame)->Arg(30)->Arg(255)->Unit(benchmark::kMicrosecond);

// What each shown hop adds to a frame: its snapshot under the hop's lock, then its row in the
// frame's buffer (the frame's one write is BM_WriteFrame's).
void BM_SnapshotAndRow(benchmark::State& state) {
  std::shared_ptr<Hop> hop = Hop::Create(7, nullptr);
  MakeBusy(*hop);
  std::string frame;
  for (auto _ : state) {
    frame.clear();
    RenderHopRow(hop->Snapshot(), frame);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_SnapshotAndRow);

}  // namespace
}  // namespace pathgauge

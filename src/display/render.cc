#include <algorithm>
#include <cstdio>

#include "display/frame.h"
#include "tracer/tracer.h"

namespace pathgauge {

// Runs on the run loop's thread. Holds the tracer's lock only inside MaxActive(); each hop's
// snapshot is taken (under that hop's own lock) just before its row is written.
void Tracer::Render() {
  const int64_t maxActive = MaxActive();
  const Duration elapsed = clock().Now() - started();
  const auto& all = hops();
  const int64_t rows = std::min<int64_t>(maxActive, static_cast<int64_t>(all.size()));
  WriteFrame(stdout, target(), targetIP(), elapsed, rows,
             [&all](int64_t i) { return all[static_cast<size_t>(i)]->snapshot(); });
}

}  // namespace pathgauge

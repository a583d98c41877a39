#include "display/render.h"

#include <algorithm>

#include "display/frame.h"

namespace pathgauge {

std::string RenderFrame(const Tracer& tracer) {
  const int64_t maxActive = tracer.MaxActive();
  const Duration elapsed = tracer.clock().Now() - tracer.started();
  const auto& all = tracer.hops();
  const int64_t rows = std::min<int64_t>(maxActive, static_cast<int64_t>(all.size()));
  return FormatFrame(tracer.target(), tracer.targetIP(), elapsed, rows,
                     [&all](int64_t i) { return all[static_cast<size_t>(i)]->snapshot(); });
}

}  // namespace pathgauge

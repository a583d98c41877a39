#include "display/render.h"

#include <algorithm>

#include "display/frame.h"

namespace pathgauge {
namespace {

// How many hop rows the frame shows: those in use, of the hops there are.
int64_t shownRows(const Tracer& tracer) {
  // The cap keeps row indexes inside the hop list: 12 active with 10 hops gives 10 rows.
  return std::min<int64_t>(tracer.MaxActive(), static_cast<int64_t>(tracer.hops().size()));
}

Duration elapsed(const Tracer& tracer) { return tracer.clock().Now() - tracer.started(); }

}  // namespace

std::string RenderFrame(const Tracer& tracer) {
  const auto& all = tracer.hops();
  return FormatFrame(tracer.target(), tracer.targetIP(), elapsed(tracer), shownRows(tracer),
                     [&all](int64_t i) { return all[static_cast<size_t>(i)]->snapshot(); });
}

}  // namespace pathgauge

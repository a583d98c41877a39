// The tracer the tracer's benchmarks drive: kept off the system, on the lasting fake resolver,
// with the captured packets' identifier, 30 hops, a round a second and a 3 s timeout.
#pragma once

#include <cstdint>
#include <memory>

#include "testing/fake_resolver.h"
#include "testing/inert_deps.h"
#include "testing/packets.h"
#include "tracer/tracer.h"
#include "util/clock.h"

namespace pathgauge {

// `clock`: the system's when null.
inline Result<std::unique_ptr<Tracer>> BenchTracer(const Clock* clock) {
  TracerDeps deps;
  KeepOffTheSystem(deps);
  deps.resolver = &LastingResolver();
  if (clock != nullptr) deps.clock = clock;
  deps.processId = [] { return int64_t{packets::kProbeId}; };
  return NewTracer("198.19.0.9", 30, std::chrono::seconds(1), std::chrono::seconds(3), deps);
}

}  // namespace pathgauge

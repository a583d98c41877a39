// Seams that keep a test's tracer off the system.
#pragma once

#include "tracer/tracer.h"

namespace pathgauge {

// No socket opens and no right is given up: NewTracer does both before its lookup, and the real
// drop would confine the test process itself. Start then fails for want of a socket; tests that
// drive the steps give the tracer a socket of their own.
inline void KeepOffTheSystem(TracerDeps& deps) {
  deps.openSocket = []() -> Result<std::unique_ptr<IcmpSocket>> {
    return MakeError("no socket in this test");
  };
  deps.dropPrivileges = [] { return Ok(); };
}

}  // namespace pathgauge

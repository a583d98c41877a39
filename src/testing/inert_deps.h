// Seams that keep a test's tracer off the system.
#pragma once

#include <memory>

#include "tracer/tracer.h"

namespace pathgauge {

// No socket opens and no right is given up: NewTracer does both before its lookup, and the real
// drop would confine the test process itself. Start then fails for want of a socket.
inline void KeepOffTheSystem(TracerDeps& deps) {
  deps.openSocket = [](const ProbeSocketSettings&) -> Result<std::unique_ptr<ProbeSocket>> {
    return MakeError("no socket in this test");
  };
  deps.dropPrivileges = [] { return Ok(); };
}

}  // namespace pathgauge

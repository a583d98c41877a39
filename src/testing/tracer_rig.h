// Tracers on fakes for the tracer's own tests: every seam filled, the target 198.18.1.1 and the
// identifier of the captured packets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "hop/hop.h"
#include "testing/bytes.h"
#include "testing/fake_clock.h"
#include "testing/fake_icmp_socket.h"
#include "testing/fake_resolver.h"
#include "testing/packets.h"
#include "tracer/tracer.h"
#include "util/clock.h"

namespace pathgauge {

inline const Ipv4 kRigTarget{{198, 18, 1, 1}};
// Above 65535, so that only its low 16 bits make the identifier: the captured packets' own.
inline constexpr int64_t kRigProcess = 0x10000 | packets::kProbeId;

// Seams for a tracer under test: the lasting fake resolver, `clock` (the system's when null), the
// process number kRigProcess and no privilege drop (the real one would drop the test's own
// rights). Start() opens a FakeIcmpSocket that reports `kernelId` and is left in `*opened`.
inline TracerDeps FakeTracerDeps(const Clock* clock, FakeIcmpSocket** opened,
                                 std::optional<uint16_t> kernelId = std::nullopt) {
  TracerDeps deps;
  deps.resolver = &LastingResolver();
  if (clock != nullptr) deps.clock = clock;
  deps.processId = [] { return kRigProcess; };
  deps.dropPrivileges = [] { return Ok(); };
  deps.openSocket = [opened, kernelId]() -> Result<std::unique_ptr<IcmpSocket>> {
    auto s = std::make_unique<FakeIcmpSocket>(kernelId);
    *opened = s.get();
    return std::unique_ptr<IcmpSocket>(std::move(s));
  };
  return deps;
}

// A tracer built on the fakes; `clock` as for FakeTracerDeps. Start() is the test's to call.
inline std::unique_ptr<Tracer> FakeTracer(int64_t maxHops, Duration interval, Duration timeout,
                                          const Clock* clock, FakeIcmpSocket** opened,
                                          std::optional<uint16_t> kernelId = std::nullopt) {
  Result<std::unique_ptr<Tracer>> t = NewTracer(kRigTarget.ToString(), maxHops, interval, timeout,
                                                FakeTracerDeps(clock, opened, kernelId));
  EXPECT_TRUE(t.ok());
  return t.ok() ? std::move(t).value() : nullptr;
}

// A tracer driven step by step on a fake clock and a fake socket; no threads.
struct SteppedTracer {
  SteppedTracer(int64_t maxHops, Duration interval, Duration timeout)
      : tracer(FakeTracer(maxHops, interval, timeout, &clock, &sock)) {
    auto s = std::make_unique<FakeIcmpSocket>();
    sock = s.get();
    tracer->SetSocketForTest(std::move(s));
  }

  HopSnapshot Hop(int64_t ttl) const { return tracer->hops()[ttl - 1]->Snapshot(); }
  // Sends a probe and gives the sequence number it left with.
  int SendProbe(int64_t ttl) {
    tracer->sendProbe(ttl);
    return At16(sock->Sends().back().bytes, 6);
  }

  FakeClock clock;
  FakeIcmpSocket* sock = nullptr;
  std::unique_ptr<Tracer> tracer;
};

}  // namespace pathgauge

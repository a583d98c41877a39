// The tracer and its parts on fakes, for the tracer's own tests: every seam filled, the target
// 198.18.1.1.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hop/hop.h"
#include "testing/fake_clock.h"
#include "testing/fake_probe_socket.h"
#include "testing/fake_resolver.h"
#include "tracer/probe_table.h"
#include "tracer/receiver.h"
#include "tracer/tracer.h"
#include "util/clock.h"

namespace pathgauge {

inline const Ipv4 kRigTarget{{198, 18, 1, 1}};
inline const Ipv4 kRigRouter{{198, 18, 0, 2}};
// Above 65535, so that only its low 16 bits make the identifier.
inline constexpr int64_t kRigProcess = 0x1BEEF;

// Seams for a tracer under test: the lasting fake resolver, `clock` (the system's when null), the
// process number kRigProcess and no privilege drop (the real one would drop the test's own
// rights). NewTracer opens a FakeProbeSocket, left in `*opened`.
inline TracerDeps FakeTracerDeps(const Clock* clock, FakeProbeSocket** opened) {
  TracerDeps deps;
  deps.resolver = &LastingResolver();
  if (clock != nullptr) deps.clock = clock;
  deps.processId = [] { return kRigProcess; };
  deps.dropPrivileges = [] { return Ok(); };
  deps.openSocket = [opened](const ProbeSocketSettings& s) -> Result<std::unique_ptr<ProbeSocket>> {
    auto sock = std::make_unique<FakeProbeSocket>(s);
    *opened = sock.get();
    return std::unique_ptr<ProbeSocket>(std::move(sock));
  };
  return deps;
}

// A tracer built on the fakes; `clock` as for FakeTracerDeps. Start() is the test's to call.
inline std::unique_ptr<Tracer> FakeTracer(int64_t maxHops, Duration interval, Duration timeout,
                                          const Clock* clock, FakeProbeSocket** opened) {
  Result<std::unique_ptr<Tracer>> t =
      NewTracer(kRigTarget.ToString(), maxHops, interval, timeout, FakeTracerDeps(clock, opened));
  EXPECT_TRUE(t.ok());
  return t.ok() ? std::move(t).value() : nullptr;
}

// What the parts share, on a fake clock and a fake socket: the hops, the table of pending
// probes. The parts themselves are the test's to make.
struct PartsRig {
  explicit PartsRig(int64_t maxHops = 5) : table(maxHops) {
    for (int64_t ttl = 1; ttl <= maxHops; ++ttl) hops.push_back(Hop::Create(ttl, nullptr));
  }
  HopSnapshot Hop(int64_t ttl) const { return hops[static_cast<size_t>(ttl - 1)]->Snapshot(); }
  // Files a probe as the prober does, count included, without sending it.
  uint16_t File(int64_t ttl) {
    hops[static_cast<size_t>(ttl - 1)]->RecordSent();
    return table.File(ttl, clock.Now());
  }

  FakeClock clock;
  FakeProbeSocket sock{ProbeSocketSettings{0, Duration::zero(), &clock}};
  std::vector<std::shared_ptr<pathgauge::Hop>> hops;
  ProbeTable table;
};

// An answer to probe `seq` from `from`.
inline Answer AnswerTo(uint16_t seq, AnswerKind kind = AnswerKind::kTimeExceeded,
                       std::optional<Duration> rtt = std::chrono::milliseconds(1),
                       Ipv4 from = kRigRouter) {
  return Answer{seq, kind, from, rtt};
}

// The hop's outcomes, oldest first: 'R' a reply, 'T' a timeout.
inline std::string Cells(const HopSnapshot& s) {
  std::string out;
  for (const HistEntry& e : s.history) out += e.timedOut ? 'T' : 'R';
  return out;
}

// A receiver at work on the rig's socket, on a thread of its own until the end of the scope.
struct RunningReceiver {
  explicit RunningReceiver(PartsRig& rig, Duration timeout = std::chrono::seconds(3))
      : receiver(rig.sock, rig.table, rig.hops, rig.clock, timeout),
        thread([this] { receiver.Run(); }) {}
  ~RunningReceiver() { receiver.Stop(); }
  RunningReceiver(const RunningReceiver&) = delete;
  RunningReceiver& operator=(const RunningReceiver&) = delete;

  Receiver receiver;
  std::jthread thread;  // last: joins before the receiver goes
};

}  // namespace pathgauge

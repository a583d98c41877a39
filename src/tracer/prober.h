// The prober: rounds of probes, one per time-to-live in use, kPacing apart, then the interval.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "hop/hop.h"
#include "platform/ipv4.h"
#include "platform/probe_socket.h"
#include "tracer/probe_table.h"
#include "util/clock.h"
#include "util/stop_signal.h"

namespace pathgauge {

inline constexpr Duration kPacing = std::chrono::milliseconds(3);  // after each probe

class Prober {
 public:
  // Waits `span` and tells whether to stop; a test passes its own to see every pause.
  using Wait = std::function<bool(Duration span)>;

  // `hops[k]` is the hop of time-to-live k + 1. Without `wait`, the pause after a probe is a
  // plain sleep and the interval a wait on the stop signal.
  Prober(ProbeSocket& socket, ProbeTable& table, std::span<const std::shared_ptr<Hop>> hops,
         Ipv4 target, Duration interval, const Clock& clock, Wait wait = {});

  // The rounds, on the caller's thread, until Stop.
  void Run();
  // Ends the rounds at the next probe or pause; the interval's wait ends at once.
  void Stop();

 private:
  void sendProbe(int64_t ttl);
  bool wait(Duration span);

  ProbeSocket& socket_;
  ProbeTable& table_;
  const std::span<const std::shared_ptr<Hop>> hops_;
  const Ipv4 target_;
  const Duration interval_;
  const Clock& clock_;
  const Wait wait_;
  StopSignal stop_;
};

}  // namespace pathgauge

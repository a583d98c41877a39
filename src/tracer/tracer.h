// The probe engine: resolves the target, owns the probe socket and the table of pending probes,
// and runs the three parts that work on them, each on a thread of its own: the prober sends, the
// receiver (the socket's only reader) matches answers, the sweeper expires unanswered probes.
// Each writes what it learns on the hop of the probe's time-to-live.
//
// Which thread of the program wakes when, and why, per second at the defaults (3 hops, all
// answered, a round a second, 3 s timeout):
//   pathgauge  the main thread: waits only for SIGINT or SIGTERM, then stops.          0
//   pg-screen  draws each frame, every 200 ms; a frame that falls in a read's gathering
//              ends it and waits for its answers to be recorded (Receiver::CatchUp),
//              one wake-up more about every four seconds.                              about 5
//   pg-probe   after each probe for the 3 ms pause, and once for the wait between
//              rounds.                                                                 4
//   pg-recv    for the first answer of a round, and for the others the read waits
//              for together (GatherWait), or for a frame that ends that wait; a quiet
//              socket wakes it only at the 10 s read deadline.                         about 2
//   pg-sweep   at the first 250 ms tick that can expire the oldest pending probe, or with
//              none pending, a probe filed as it looks: with every probe answered in time
//              about once a timeout, with an unanswered hop about once a round.     about 0.3-1
//   pg-lookup  one short-lived thread per first responder of a hop, for its reverse lookup;
//              on Linux it waits for the lookup helper's answer, under its starter's name.
//   pg-resolve the lookup helper's threads (Linux), in a process of their own: 4 wake
//              only for a request, 1 only for the end of the channel.                  0
// In all about 11; the wake-up test (threads_test.sh) holds every thread together to 12.
//
// Locks: the probe table's, each hop's, the sweeper's and the receiver's are leaves. None is
// held while another is taken, so no order between them can deadlock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hop/hop.h"
#include "platform/ipv4.h"
#include "platform/privileges.h"
#include "platform/probe_socket.h"
#include "platform/process.h"
#include "platform/resolver.h"
#include "tracer/probe_table.h"
#include "tracer/prober.h"
#include "tracer/receiver.h"
#include "tracer/sweeper.h"
#include "util/clock.h"
#include "util/result.h"

namespace pathgauge {

// The tracer's seams. Production uses the defaults; tests pass fakes.
struct TracerDeps {
  std::function<Result<std::unique_ptr<ProbeSocket>>(const ProbeSocketSettings&)> openSocket =
      OpenProbeSocket;
  Resolver* resolver = &SystemResolver();
  const Clock* clock = &SystemClock();
  std::function<int64_t()> processId = ProcessId;  // its low 16 bits mark our probes
  // Called once the socket is open (or has failed to open) and before the target's lookup and
  // any thread; its failure fails NewTracer.
  std::function<Result<void>()> dropPrivileges = DropPrivileges;
};

class Tracer;

// Opens the socket, gives up every right the process holds, then resolves `target` and builds
// the tracer; starts no thread. A resolve error comes before a socket error, which Start
// reports.
Result<std::unique_ptr<Tracer>> NewTracer(const std::string& target, int64_t maxHops,
                                          Duration interval, Duration timeout,
                                          TracerDeps deps = {});

class Tracer {
 public:
  ~Tracer();  // stops, then joins the threads
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Starts the prober, the receiver and the sweeper on the socket NewTracer opened; fails with
  // the reason the socket could not be opened, and then no thread runs.
  Result<void> Start();
  // Ends every part's wait and closes the socket; returns at once and may be called again.
  void Stop();
  // Waits for the threads to end; call after Stop(). The destructor does the same.
  void Join();

  // Read by the display; all fixed after construction but MaxActive.
  const std::string& target() const { return target_; }
  Ipv4 targetIP() const { return targetIP_; }
  int64_t maxHops() const { return maxHops_; }
  const std::vector<std::shared_ptr<Hop>>& hops() const { return hops_; }
  SteadyTime started() const { return started_; }
  const Clock& clock() const { return *clock_; }
  int64_t MaxActive() const { return table_->maxActive(); }

 private:
  Tracer() = default;
  friend Result<std::unique_ptr<Tracer>> NewTracer(const std::string&, int64_t, Duration, Duration,
                                                   TracerDeps);
  friend void CatchUpAnswers(Tracer& tracer, Duration limit);

  std::string target_;
  Ipv4 targetIP_;
  int64_t maxHops_ = 0;
  Duration interval_{0};
  Duration timeout_{0};
  const Clock* clock_ = nullptr;
  SteadyTime started_;
  std::vector<std::shared_ptr<Hop>> hops_;  // element k is the hop of time-to-live k + 1
  std::unique_ptr<ProbeSocket> socket_;     // set by NewTracer before any thread exists
  std::optional<Error> openError_;          // why socket_ is missing; reported by Start
  std::unique_ptr<ProbeTable> table_;
  // Made by Start, before their threads.
  std::unique_ptr<Sweeper> sweeper_;
  std::unique_ptr<Receiver> receiver_;
  std::unique_ptr<Prober> prober_;
  // Declared last: destroyed first, so they join before anything they use goes away.
  std::vector<std::jthread> threads_;
};

// Before a frame: the answers a read holds while others join them are recorded first, `limit`
// at most (Receiver::CatchUp); nothing before Start. Beside the class, which keeps to what the
// display reads and the run's life.
void CatchUpAnswers(Tracer& tracer, Duration limit);

}  // namespace pathgauge

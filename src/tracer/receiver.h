// The receiver: the socket's only reader. Each answer is matched against the pending probes and
// recorded on its probe's hop; an answer from the end of the path lowers the rows in use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "hop/hop.h"
#include "platform/probe_socket.h"
#include "tracer/probe_table.h"
#include "util/clock.h"
#include "util/thread_annotations.h"

namespace pathgauge {

// A read's deadline: it bounds how long a quiet socket could hide a stop should Close not end
// the read (it does on every system). Far from the default interval, so that it does not fall
// due as the next round's first answer comes and wake the receiver once a round for nothing.
inline constexpr Duration kReadWait = std::chrono::seconds(10);
// The longest a read waits, after its first answer, for others to join it; see GatherWait.
inline constexpr Duration kGatherWait = std::chrono::milliseconds(50);
inline constexpr size_t kReadBatch = 32;  // answers one read may give

// How long a read waits for more answers once it has one: the answers of a round come together,
// and one wake-up for them all saves one for each. At most kGatherWait, and a sixteenth of the
// probe timeout, so that an answer that comes in time is matched before the sweep that would
// expire it.
Duration GatherWait(Duration timeout);

class Receiver {
 public:
  // `hops[k]` is the hop of time-to-live k + 1; `timeout` is the probes' (see GatherWait).
  Receiver(ProbeSocket& socket, ProbeTable& table, std::span<const std::shared_ptr<Hop>> hops,
           const Clock& clock, Duration timeout);

  // Reads and records answers, on the caller's thread, until Stop. Each read gathers
  // (GatherWait), but the one after a read that took an answer matching no pending probe.
  void Run() PG_EXCLUDES(mu_);
  // Ends Run: closes the socket, which ends the read under way (and any send), and CatchUp.
  void Stop() PG_EXCLUDES(mu_);
  // Before a frame, from another thread: where a read waits for more answers to join those it
  // has, ends that wait and waits, `limit` at most, until they are recorded, so that the frame
  // shows every answer that has arrived. Returns at once where no read gathers.
  void CatchUp(Duration limit) PG_EXCLUDES(mu_);

 private:
  // Records `a` on its probe's hop; false when it matched no pending probe.
  bool record(const Answer& a);

  ProbeSocket& socket_;
  ProbeTable& table_;
  const std::span<const std::shared_ptr<Hop>> hops_;
  const Clock& clock_;
  const Duration gather_;
  std::atomic<bool> stopped_{false};

  // A leaf: held only to count reads or to wait for one; neither the table's lock nor a hop's
  // is taken while it is held.
  Mutex mu_;
  std::condition_variable_any cv_;
  uint64_t reads_ PG_GUARDED_BY(mu_) = 0;  // reads whose answers are all recorded
  int waiting_ PG_GUARDED_BY(mu_) = 0;     // CatchUp calls waiting for the next one
  bool stopping_ PG_GUARDED_BY(mu_) = false;
};

}  // namespace pathgauge

// The probes that await an answer, by sequence number, under one lock: the prober files each
// before it leaves, the receiver matches answers against them, the sweeper expires the old ones.
// Also the number of rows in use, which only an answer from the end of the path lowers.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "util/clock.h"
#include "util/thread_annotations.h"

namespace pathgauge {

class ProbeTable {
 public:
  // `maxActive`: the rows in use at the start.
  explicit ProbeTable(int64_t maxActive) : maxActive_(maxActive) {}
  ProbeTable(const ProbeTable&) = delete;
  ProbeTable& operator=(const ProbeTable&) = delete;

  // Files a probe of time-to-live `ttl` at `filed` and gives its sequence number: 1..65535, then
  // 1 again, never 0. An entry still pending under a number that comes round again gives way.
  uint16_t File(int64_t ttl, SteadyTime filed) PG_EXCLUDES(mu_);
  // The answer to probe `seq`: its time-to-live, and the entry goes; nothing when no such probe
  // awaits one (a duplicate, a stranger's number, a probe expired or taken back).
  std::optional<int64_t> Match(uint16_t seq) PG_EXCLUDES(mu_);
  // A probe whose send failed: true when its entry was still there and is gone now, false when
  // the sweeper expired it first (that timeout is then its outcome).
  bool TakeBack(uint16_t seq) PG_EXCLUDES(mu_);
  // Takes out every probe older than `timeout` at `tick` (strictly: an age equal to it stays)
  // and gives their times-to-live.
  std::vector<int64_t> Expire(SteadyTime tick, Duration timeout) PG_EXCLUDES(mu_);
  // When the oldest pending probe was filed; nothing when none is pending.
  std::optional<SteadyTime> OldestFiling() const PG_EXCLUDES(mu_);

  // The rows probed and shown: never raised, lowered to `ttl` when the end of the path answers a
  // probe of that time-to-live.
  int64_t maxActive() const PG_EXCLUDES(mu_);
  void LowerMaxActive(int64_t ttl) PG_EXCLUDES(mu_);

 private:
  struct Entry {
    int64_t ttl = 0;
    SteadyTime filed;
  };

  // A leaf: nothing else is locked while it is held, and nothing is called under it. Hops and
  // the sweeper lock on their own.
  mutable Mutex mu_;
  uint16_t lastSeq_ PG_GUARDED_BY(mu_) = 0;  // 0 before the first filing
  std::unordered_map<uint16_t, Entry> pending_ PG_GUARDED_BY(mu_);
  int64_t maxActive_ PG_GUARDED_BY(mu_);
};

}  // namespace pathgauge

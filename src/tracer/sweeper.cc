// The sweeper thread: four times a second, every probe older than the timeout becomes a timeout
// on its hop.
#include <vector>

#include "tracer/tracer.h"
#include "util/ticker.h"

namespace pathgauge {

void Tracer::cleanupLoop() {
  Ticker ticker(clock_->Now(), kSweepPeriod);
  SteadyTime tick;
  // The tick instant is the due time, not a fresh reading: ages are measured against it.
  while (!stop_.WaitUntil(tick = ticker.Next(clock_->Now()))) sweep(tick);
}

void Tracer::sweep(SteadyTime tick) {
  std::vector<int64_t> expired;  // time-to-live of each probe expired, in the order found
  {
    MutexLock lock(mu_);
    for (auto it = probes_.begin(); it != probes_.end();) {
      if (tick - it->second.sent > timeout_) {  // strictly: an age equal to the timeout stays
        expired.push_back(it->second.ttl);
        it = probes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (int64_t ttl : expired) {
    if (ttl >= 1 && ttl <= maxHops_) hops_[ttl - 1]->recordTimeout();
  }
}

}  // namespace pathgauge

#include "tracer/probe_table.h"

#include <algorithm>

namespace pathgauge {

uint16_t ProbeTable::File(int64_t ttl, SteadyTime filed) {
  MutexLock lock(mu_);
  lastSeq_ = static_cast<uint16_t>(lastSeq_ % 65535 + 1);
  pending_[lastSeq_] = Entry{ttl, filed};
  return lastSeq_;
}

std::optional<int64_t> ProbeTable::Match(uint16_t seq) {
  MutexLock lock(mu_);
  auto it = pending_.find(seq);
  if (it == pending_.end()) return std::nullopt;
  const int64_t ttl = it->second.ttl;
  pending_.erase(it);
  return ttl;
}

bool ProbeTable::TakeBack(uint16_t seq) {
  MutexLock lock(mu_);
  return pending_.erase(seq) > 0;
}

std::vector<int64_t> ProbeTable::Expire(SteadyTime tick, Duration timeout) {
  std::vector<int64_t> expired;
  MutexLock lock(mu_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (tick - it->second.filed > timeout) {
      expired.push_back(it->second.ttl);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

std::optional<SteadyTime> ProbeTable::OldestFiling() const {
  MutexLock lock(mu_);
  std::optional<SteadyTime> oldest;
  for (const auto& [seq, e] : pending_) oldest = oldest ? std::min(*oldest, e.filed) : e.filed;
  return oldest;
}

int64_t ProbeTable::maxActive() const {
  MutexLock lock(mu_);
  return maxActive_;
}

void ProbeTable::LowerMaxActive(int64_t ttl) {
  MutexLock lock(mu_);
  maxActive_ = std::min(maxActive_, ttl);
}

}  // namespace pathgauge

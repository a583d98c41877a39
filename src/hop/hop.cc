#include "hop/hop.h"

#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

namespace pathgauge {

std::shared_ptr<Hop> Hop::Create(int64_t ttl, ReverseLookup lookup) {
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<Hop>(new Hop(ttl, std::move(lookup)));
}

Hop::Hop(int64_t ttl, ReverseLookup lookup) : ttl_(ttl), lookup_(std::move(lookup)) {}

void Hop::recordSent() {
  MutexLock lock(mu_);
  ++sent_;
}

void Hop::TakeBackSent() {
  MutexLock lock(mu_);
  --sent_;
}

void Hop::recordRecv(double rttMs, const std::string& addr, bool reached) {
  MutexLock lock(mu_);
  ++recv_;
  last_ = rttMs;
  lastTimeout_ = false;

  sumRTT_ += rttMs;
  sumRTTSq_ += rttMs * rttMs;

  // 0 stands for "no best yet", so a reply of exactly 0 ms lets the next one take its place.
  if (best_ == 0 || rttMs < best_) best_ = rttMs;
  if (rttMs > worst_) worst_ = rttMs;

  recordResponder(addr, reached);
  pushHistory(HistEntry{false, rttMs});
}

void Hop::recordRecvUntimed(const std::string& addr, bool reached) {
  MutexLock lock(mu_);
  ++recv_;
  ++untimed_;
  lastTimeout_ = false;  // Last keeps the latest time there is
  recordResponder(addr, reached);
}

void Hop::recordResponder(const std::string& addr, bool reached) {
  reached_ = reached;
  if (!addrs_) addrs_.emplace();
  const bool isNew = addrs_->insert(addr).second;
  // The set never shrinks, so this holds once in the hop's life: for its first responder.
  if (isNew && addrs_->size() == 1) startLookup(addr);
}

void Hop::recordTimeout() {
  MutexLock lock(mu_);
  lastTimeout_ = true;
  pushHistory(HistEntry{true, 0});
}

void Hop::pushHistory(HistEntry e) {
  history_[histPos_] = e;
  histPos_ = (histPos_ + 1) % kHistoryLen;
  if (histLen_ < kHistoryLen) ++histLen_;
}

void Hop::startLookup(const std::string& addr) {
  if (!lookup_) return;
  // The thread keeps the hop alive and owns its copy of the lookup, so neither the tracer's end
  // nor the hop table matters to it. It takes mu_ only to store the name: a slow resolver never
  // holds up the counting.
  try {
    std::thread([self = shared_from_this(), lookup = lookup_, addr] {
      std::vector<std::string> names = lookup(addr);
      MutexLock lock(self->mu_);
      if (names.empty()) return;
      std::string name = std::move(names.front());
      if (!name.empty() && name.back() == '.') name.pop_back();
      self->host_ = std::move(name);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: treated as a failed lookup, which leaves the name empty for good.
  }
}

HopSnapshot Hop::snapshot() const {
  MutexLock lock(mu_);
  HopSnapshot s;
  s.ttl = ttl_;
  s.host = host_;
  s.sent = sent_;
  s.recv = recv_;
  s.last = last_;
  s.lastTimeout = lastTimeout_;
  s.best = best_;
  s.worst = worst_;
  s.reached = reached_;

  // The set keeps its addresses in byte-wise order already.
  if (addrs_) s.addrs.assign(addrs_->begin(), addrs_->end());

  if (recv_ > untimed_) {
    const double n = static_cast<double>(recv_ - untimed_);
    s.avg = sumRTT_ / n;
    // Equal times can leave rounding just below 0; sqrt of that would be NaN.
    const double variance = sumRTTSq_ / n - s.avg * s.avg;
    if (variance > 0) s.stddev = std::sqrt(variance);
  }

  if (sent_ > 0) {
    s.loss = static_cast<double>(sent_ - recv_) / static_cast<double>(sent_) * 100;
  }

  if (histLen_ > 0) {
    s.history.reserve(histLen_);
    if (histLen_ < kHistoryLen) {
      s.history.assign(history_.begin(), history_.begin() + histLen_);
    } else {
      // Full ring: histPos_ is the oldest cell.
      s.history.assign(history_.begin() + histPos_, history_.end());
      s.history.insert(s.history.end(), history_.begin(), history_.begin() + histPos_);
    }
  }
  return s;
}

}  // namespace pathgauge

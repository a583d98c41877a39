#include "hop/hop.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

namespace pathgauge {
namespace {

bool screenOrder(Ipv4 a, Ipv4 b) { return a.ToString() < b.ToString(); }

// Whole seconds and the nanoseconds apart, so that each converts to a double exactly.
double toMs(Duration d) {
  const int64_t ns = d.count();
  const int64_t wholeSeconds = ns / 1000000000;
  return (static_cast<double>(wholeSeconds) + static_cast<double>(ns % 1000000000) / 1e9) * 1000;
}

}  // namespace

std::shared_ptr<Hop> Hop::Create(int64_t ttl, ReverseLookup lookup) {
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<Hop>(new Hop(ttl, std::move(lookup)));
}

Hop::Hop(int64_t ttl, ReverseLookup lookup) : ttl_(ttl), lookup_(std::move(lookup)) {}

void Hop::RecordSent() {
  MutexLock lock(mu_);
  ++sent_;
}

void Hop::TakeBackSent() {
  MutexLock lock(mu_);
  --sent_;
}

void Hop::RecordReply(Ipv4 from, std::optional<Duration> rtt, bool reached) {
  MutexLock lock(mu_);
  ++recv_;
  lastTimeout_ = false;
  recordResponder(from, reached);
  if (!rtt) {
    ++untimed_;  // Last keeps the latest time there is
    return;
  }
  const double ms = toMs(*rtt);
  last_ = ms;
  sumRttMs_ += ms;
  sumRttSqMs_ += ms * ms;
  // 0 stands for "no best yet", so a reply of exactly 0 ms lets the next one take its place.
  if (best_ == 0 || ms < best_) best_ = ms;
  if (ms > worst_) worst_ = ms;
  pushHistory(HistEntry{false, ms});
}

void Hop::recordResponder(Ipv4 from, bool reached) {
  reached_ = reached;
  // Nearly every reply comes from a responder already listed: that look compares octets, and
  // only a new one pays for the texts its place is found by.
  if (std::find(addrs_.begin(), addrs_.end(), from) != addrs_.end()) return;
  addrs_.insert(std::lower_bound(addrs_.begin(), addrs_.end(), from, screenOrder), from);
  // The list never shrinks, so this holds once in the hop's life: for its first responder.
  if (addrs_.size() == 1) startLookup(from);
}

void Hop::RecordTimeout() {
  MutexLock lock(mu_);
  lastTimeout_ = true;
  pushHistory(HistEntry{true, 0});
}

void Hop::pushHistory(HistEntry e) {
  history_[histPos_] = e;
  histPos_ = (histPos_ + 1) % kHistoryLen;
  if (histLen_ < kHistoryLen) ++histLen_;
}

void Hop::startLookup(Ipv4 from) {
  if (!lookup_) return;
  // The thread keeps the hop alive and owns its copy of the lookup, so neither the tracer's end
  // nor the hop table matters to it. It takes mu_ only to store the name: a slow resolver never
  // holds up the counting.
  try {
    std::thread([self = shared_from_this(), lookup = lookup_, from] {
      std::vector<std::string> names = lookup(from);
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

HopSnapshot Hop::Snapshot() const {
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
  s.addrs = addrs_;

  if (recv_ > untimed_) {
    const double n = static_cast<double>(recv_ - untimed_);
    s.avg = sumRttMs_ / n;
    // Equal times can leave rounding just below 0; sqrt of that would be NaN.
    const double variance = sumRttSqMs_ / n - s.avg * s.avg;
    if (variance > 0) s.stddev = std::sqrt(variance);
  }

  if (sent_ > 0) {
    s.loss = static_cast<double>(sent_ - recv_) / static_cast<double>(sent_) * 100;
  }

  // A full ring's oldest cell is the next to write.
  const int oldest = histLen_ < kHistoryLen ? 0 : histPos_;
  for (int i = 0; i < histLen_; ++i) s.history.push_back(history_[(oldest + i) % kHistoryLen]);
  return s;
}

}  // namespace pathgauge

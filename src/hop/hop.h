// One record per time-to-live value: counts, round-trip figures, responders, the reverse name and
// a ring of the latest outcomes. Every operation holds the hop's own lock for its whole body.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipv4.h"
#include "util/clock.h"
#include "util/thread_annotations.h"

namespace pathgauge {

// Outcomes a hop keeps; also the width of the history strip and the number in its heading.
inline constexpr int kHistoryLen = 25;

struct HistEntry {
  bool timedOut = false;
  double rtt = 0;  // ms; 0 for a timeout
};

// A consistent copy of a hop's figures, with the derived ones. Shares nothing with the hop.
struct HopSnapshot {
  int64_t ttl = 0;
  // Every responder, ordered as their dotted texts compare byte-wise (192.0.2.10 before
  // 192.0.2.9): the order of the Host column.
  std::vector<Ipv4> addrs;
  std::string host;  // reverse name of the first responder; empty until known
  int64_t sent = 0;
  int64_t recv = 0;
  double last = 0;  // ms
  bool lastTimeout = false;
  double avg = 0;     // ms; 0 when recv is 0
  double best = 0;    // ms; 0 for no value
  double worst = 0;   // ms
  double stddev = 0;  // ms, population; 0 when undefined or not above 0
  double loss = 0;    // percent, 0..100
  bool reached = false;
  std::vector<HistEntry> history;  // oldest first, at most kHistoryLen
};

// Reverse lookup of an address: the names found, or none on failure. Runs on a thread of its own
// with no lock held; it must be safe to call after the tracer has stopped.
using ReverseLookup = std::function<std::vector<std::string>(Ipv4)>;

class Hop : public std::enable_shared_from_this<Hop> {
 public:
  // Hops are shared: a reverse-lookup thread keeps its hop alive until it ends.
  static std::shared_ptr<Hop> Create(int64_t ttl, ReverseLookup lookup);

  int64_t ttl() const { return ttl_; }

  // A probe counted as sent, before it leaves.
  void RecordSent() PG_EXCLUDES(mu_);
  // Takes back one RecordSent() after a send that failed.
  void TakeBackSent() PG_EXCLUDES(mu_);
  // A matched reply: its responder, its round-trip time, and whether it ended the path. A reply
  // whose time cannot be told (nullopt) counts as received, and the round-trip figures and the
  // history are those of the timed replies. The first responder ever recorded starts the one
  // reverse lookup.
  void RecordReply(Ipv4 from, std::optional<Duration> rtt, bool reached) PG_EXCLUDES(mu_);
  // A probe that expired unanswered.
  void RecordTimeout() PG_EXCLUDES(mu_);

  HopSnapshot Snapshot() const PG_EXCLUDES(mu_);

 private:
  Hop(int64_t ttl, ReverseLookup lookup);
  void pushHistory(HistEntry e) PG_REQUIRES(mu_);
  void recordResponder(Ipv4 from, bool reached) PG_REQUIRES(mu_);
  void startLookup(Ipv4 from) PG_REQUIRES(mu_);

  mutable Mutex mu_;
  const int64_t ttl_;
  const ReverseLookup lookup_;
  std::vector<Ipv4> addrs_ PG_GUARDED_BY(mu_);  // in the order of HopSnapshot::addrs
  std::string host_ PG_GUARDED_BY(mu_);
  int64_t sent_ PG_GUARDED_BY(mu_) = 0;
  int64_t recv_ PG_GUARDED_BY(mu_) = 0;
  int64_t untimed_ PG_GUARDED_BY(mu_) = 0;  // of recv_, those without a time
  double last_ PG_GUARDED_BY(mu_) = 0;
  bool lastTimeout_ PG_GUARDED_BY(mu_) = false;
  double sumRttMs_ PG_GUARDED_BY(mu_) = 0;
  double sumRttSqMs_ PG_GUARDED_BY(mu_) = 0;
  double best_ PG_GUARDED_BY(mu_) = 0;
  double worst_ PG_GUARDED_BY(mu_) = 0;
  bool reached_ PG_GUARDED_BY(mu_) = false;
  std::array<HistEntry, kHistoryLen> history_ PG_GUARDED_BY(mu_){};
  int histLen_ PG_GUARDED_BY(mu_) = 0;
  int histPos_ PG_GUARDED_BY(mu_) = 0;  // next cell to write; the oldest once the ring is full
};

}  // namespace pathgauge

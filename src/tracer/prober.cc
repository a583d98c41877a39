#include "tracer/prober.h"

#include <utility>

#include "platform/pause.h"

namespace pathgauge {

Prober::Prober(ProbeSocket& socket, ProbeTable& table, std::span<const std::shared_ptr<Hop>> hops,
               Ipv4 target, Duration interval, const Clock& clock, Wait wait)
    : socket_(socket),
      table_(table),
      hops_(hops),
      target_(target),
      interval_(interval),
      clock_(clock),
      wait_(std::move(wait)) {}

void Prober::Run() {
  while (!stop_.Given()) {
    const int64_t active = table_.maxActive();  // once a round: a lowering shortens the next one
    for (int64_t ttl = 1; ttl <= active; ++ttl) {
      if (stop_.Given()) return;
      sendProbe(ttl);
      if (wait(kPacing)) return;  // after the last probe too
    }
    // Measured from the end of the round; zero or less means none.
    if (interval_ > Duration::zero()) {
      if (wait(interval_)) return;
    } else if (active < 1 && wait(kPacing)) {
      return;  // nothing to send and no interval: without this pause the loop would spin
    }
  }
}

void Prober::Stop() { stop_.Give(); }

void Prober::sendProbe(int64_t ttl) {
  if (ttl < 1 || ttl > static_cast<int64_t>(hops_.size())) return;
  Hop& hop = *hops_[static_cast<size_t>(ttl - 1)];
  // Entry and count exist before the probe leaves, so that every answer finds its entry.
  const uint16_t seq = table_.File(ttl, clock_.Now());
  hop.RecordSent();
  if (socket_.Send(target_, seq, static_cast<int>(ttl)).ok()) return;
  // Never left: neither sent nor lost. Unless the sweeper expired it meanwhile (a timeout
  // shorter than the send), whose timeout then stays its outcome.
  if (table_.TakeBack(seq)) hop.TakeBackSent();
}

bool Prober::wait(Duration span) {
  if (wait_) return wait_(span);
  // A plain sleep is one system call; waiting on the stop signal takes a lock and two. The
  // short pause may keep a stop waiting for it.
  if (span <= kPacing) {
    Pause(span);
    return stop_.Given();
  }
  return stop_.WaitFor(span);
}

}  // namespace pathgauge

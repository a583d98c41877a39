#include "tracer/receiver.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace pathgauge {

Duration GatherWait(Duration timeout) {
  return std::clamp(timeout / 16, Duration::zero(), kGatherWait);
}

Receiver::Receiver(ProbeSocket& socket, ProbeTable& table,
                   std::span<const std::shared_ptr<Hop>> hops, const Clock& clock, Duration timeout)
    : socket_(socket), table_(table), hops_(hops), clock_(clock), gather_(GatherWait(timeout)) {}

void Receiver::Run() {
  std::array<Answer, kReadBatch> answers;
  Duration gather = gather_;
  while (!stopped_.load(std::memory_order_acquire)) {
    Result<size_t> got = socket_.Read(answers, clock_.Now() + kReadWait, gather);
    // A deadline is the idle case; another error is read past at once, unless it came from
    // Stop closing the socket, which the loop's condition sees.
    if (!got.ok()) continue;
    bool allOurs = true;
    for (size_t i = 0; i < std::min(*got, answers.size()); ++i) {
      allOurs = record(answers[i]) && allOurs;
    }
    // An answer that matched no pending probe (duplicates, or a flood of them) means more may
    // stream in: the next read takes them as they come, as a read that waited for a round's
    // answers to gather could see the queue overflow meanwhile.
    gather = allOurs ? gather_ : Duration::zero();
    bool wake = false;
    {
      MutexLock lock(mu_);
      ++reads_;
      wake = waiting_ > 0;
    }
    // Only a frame that waits is woken: the other reads cost no system call here.
    if (wake) cv_.notify_all();
  }
}

void Receiver::Stop() {
  stopped_.store(true, std::memory_order_release);
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  socket_.Close();
}

void Receiver::CatchUp(Duration limit) {
  uint64_t before = 0;
  {
    MutexLock lock(mu_);
    before = reads_;
  }
  // Counted before the cut: the read it cuts is recorded after it.
  if (!socket_.EndGather()) return;
  const auto until = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mu_);
  ++waiting_;
  while (reads_ == before && !stopping_) {
    if (cv_.wait_until(mu_, until) == std::cv_status::timeout) break;
  }
  --waiting_;
}

bool Receiver::record(const Answer& a) {
  const std::optional<int64_t> ttl = table_.Match(a.seq);
  if (!ttl) return false;
  if (*ttl < 1 || *ttl > static_cast<int64_t>(hops_.size())) return true;
  hops_[static_cast<size_t>(*ttl - 1)]->RecordReply(a.from, a.rtt, a.reached());
  if (a.reached()) table_.LowerMaxActive(*ttl);
  return true;
}

}  // namespace pathgauge

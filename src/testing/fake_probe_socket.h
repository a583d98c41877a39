// A probe socket without a network: it records each send, can be told to fail sends, and hands
// Read() the answers a test queues. Read waits, in real time, until an answer is queued, its
// deadline passes (on the clock the settings name) or the socket is closed; it gathers only
// where a test asks it to (GatherFor).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/probe_socket.h"

namespace pathgauge {

class FakeProbeSocket final : public ProbeSocket {
 public:
  struct Sent {
    Ipv4 to;
    uint16_t seq = 0;
    int ttl = 0;
  };
  // What one read was asked for.
  struct ReadCall {
    Duration deadlineIn{0};  // from the clock's reading as the read began
    Duration gather{0};
  };

  explicit FakeProbeSocket(ProbeSocketSettings settings = {}) : settings_(settings) {}

  const ProbeSocketSettings& settings() const { return settings_; }

  // 0: every send succeeds; 1: every send fails; n: each n-th send fails.
  void FailSendsEvery(int n) {
    std::lock_guard<std::mutex> lock(m_);
    failEvery_ = n;
  }
  // Called, without the fake's lock, as Send is entered: a test moves its clock there, or
  // answers the probe at once.
  void OnSend(std::function<void(const Sent&)> hook) { onSend_ = std::move(hook); }
  // Queues answers; a reader waiting now gets them all in one read, as far as it takes.
  void Queue(const std::vector<Answer>& answers) {
    {
      std::lock_guard<std::mutex> lock(m_);
      for (const Answer& a : answers) inbox_.push_back(a);
    }
    cv_.notify_all();
  }
  // The next read fails at once with an error that is not a timeout.
  void FailNextRead() {
    {
      std::lock_guard<std::mutex> lock(m_);
      failNextRead_ = true;
    }
    cv_.notify_all();
  }

  // A read asked to gather waits `d`, in real time, after its first answers, until EndGather
  // or Close, then takes whatever was queued meanwhile along; by default no read gathers.
  void GatherFor(Duration d) {
    std::lock_guard<std::mutex> lock(m_);
    gatherFor_ = d;
  }
  // EndGather still reports a cut, but the read gathers on until Close: a reader that is slow
  // to come back.
  void StallCutReads() {
    std::lock_guard<std::mutex> lock(m_);
    stallCuts_ = true;
  }

  // The sends that succeeded, in order.
  std::vector<Sent> Sends() const {
    std::lock_guard<std::mutex> lock(m_);
    return sends_;
  }
  // Waits, in real time, until at least `n` sends succeeded or `limit` passed.
  bool WaitForSends(size_t n, Duration limit) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, limit, [&] { return sends_.size() >= n; });
  }
  std::vector<ReadCall> Reads() const {
    std::lock_guard<std::mutex> lock(m_);
    return reads_;
  }
  // Answers queued and not yet read.
  size_t Unread() const {
    std::lock_guard<std::mutex> lock(m_);
    return inbox_.size();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lock(m_);
    return closed_;
  }

  Result<void> Send(Ipv4 to, uint16_t seq, int ttl) override {
    const Sent sent{to, seq, ttl};
    if (onSend_) onSend_(sent);
    {
      std::lock_guard<std::mutex> lock(m_);
      if (closed_) return MakeError("send: socket closed");
      ++attempts_;
      if (failEvery_ > 0 && attempts_ % failEvery_ == 0) return MakeError("send: refused");
      sends_.push_back(sent);
    }
    cv_.notify_all();
    return Ok();
  }

  Result<size_t> Read(std::span<Answer> out, SteadyTime deadline, Duration gather) override {
    const SteadyTime now = clock().Now();
    std::unique_lock<std::mutex> lock(m_);
    reads_.push_back(ReadCall{deadline - now, gather});
    const auto until = std::chrono::steady_clock::now() + (deadline - now);
    cv_.wait_until(lock, until, [&] { return closed_ || failNextRead_ || !inbox_.empty(); });
    if (closed_) return MakeError("read: socket closed");
    if (std::exchange(failNextRead_, false)) return MakeError("read: failed once");
    if (inbox_.empty()) return Error{"read: i/o timeout", nullptr, true};
    size_t n = take(out);
    if (gatherFor_ > Duration::zero() && gather > Duration::zero() && n < out.size()) {
      gathering_ = true;
      cv_.wait_for(lock, gatherFor_, [&] { return closed_ || cut_; });
      gathering_ = false;
      cut_ = false;
      n += take(out.subspan(n));
    }
    return n;
  }

  bool EndGather() override {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (!gathering_) return false;
      gathering_ = stallCuts_;
      cut_ = !stallCuts_;
    }
    cv_.notify_all();
    return true;
  }

  void Close() override {
    {
      std::lock_guard<std::mutex> lock(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  // Moves queued answers into `out`, as many as it takes; call with m_ held.
  size_t take(std::span<Answer> out) {
    size_t n = 0;
    for (; n < out.size() && !inbox_.empty(); ++n) {
      out[n] = inbox_.front();
      inbox_.pop_front();
    }
    return n;
  }

  const Clock& clock() const {
    return settings_.clock != nullptr ? *settings_.clock : SystemClock();
  }

  const ProbeSocketSettings settings_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  int failEvery_ = 0;
  int64_t attempts_ = 0;
  bool closed_ = false;
  bool failNextRead_ = false;
  Duration gatherFor_{0};
  bool stallCuts_ = false;
  bool gathering_ = false;  // a read waits for more answers, and no EndGather has cut it
  bool cut_ = false;        // EndGather cut the gathering under way
  std::deque<Answer> inbox_;
  std::vector<Sent> sends_;
  std::vector<ReadCall> reads_;
  std::function<void(const Sent&)> onSend_;  // set before the socket is used
};

}  // namespace pathgauge

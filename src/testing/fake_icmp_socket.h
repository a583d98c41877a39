// An ICMP socket without a network: it records what is sent, with the time-to-live in force, can
// be told to refuse sends, and hands Receive() the messages a test queues.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/icmp_socket.h"

namespace pathgauge {

class FakeIcmpSocket final : public IcmpSocket {
 public:
  struct Sent {
    int ttl = 0;
    std::vector<uint8_t> bytes;
    Ipv4 dst;
  };

  explicit FakeIcmpSocket(std::optional<uint16_t> kernelId = std::nullopt) : kernelId_(kernelId) {}

  // 0: every send succeeds; 1: every send fails; n: each n-th send fails.
  void FailSendsEvery(int n) {
    std::lock_guard<std::mutex> lock(m_);
    failEvery_ = n;
  }
  // Runs `f` at the start of every send, before the send succeeds or fails; no lock is held.
  void BeforeEachSend(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(m_);
    beforeSend_ = std::move(f);
  }
  // Queues a message for Receive(), bytes from the ICMP type on.
  void Deliver(std::vector<uint8_t> msg, PeerAddr from) {
    {
      std::lock_guard<std::mutex> lock(m_);
      inbox_.emplace_back(std::move(msg), std::move(from));
    }
    cv_.notify_all();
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
  bool Closed() const {
    std::lock_guard<std::mutex> lock(m_);
    return closed_;
  }

  std::optional<uint16_t> KernelIdentifier() const override { return kernelId_; }

  Result<void> SetTtl(int ttl) override {
    std::lock_guard<std::mutex> lock(m_);
    ttl_ = ttl;
    return Ok();
  }

  Result<void> SendTo(std::span<const uint8_t> msg, Ipv4 dst) override {
    std::function<void()> before;
    {
      std::lock_guard<std::mutex> lock(m_);
      before = beforeSend_;
    }
    if (before) before();
    {
      std::lock_guard<std::mutex> lock(m_);
      if (closed_) return MakeError("send: socket closed");
      ++attempts_;
      if (failEvery_ > 0 && attempts_ % failEvery_ == 0) return MakeError("send: refused");
      sends_.push_back(Sent{ttl_, std::vector<uint8_t>(msg.begin(), msg.end()), dst});
    }
    cv_.notify_all();
    return Ok();
  }

  Result<void> SetReadDeadline(SteadyTime deadline) override {
    std::lock_guard<std::mutex> lock(m_);
    deadline_ = deadline;
    return Ok();
  }

  // With nothing queued, waits in real time until the deadline or Close().
  Result<Received> Receive(std::span<uint8_t> buf) override {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_until(lock, deadline_, [&] { return closed_ || !inbox_.empty(); });
    if (closed_) return MakeError("receive: socket closed");
    if (inbox_.empty()) return Error{"receive: i/o timeout", nullptr, true};
    auto [msg, from] = std::move(inbox_.front());
    inbox_.pop_front();
    const size_t n = msg.size() < buf.size() ? msg.size() : buf.size();
    std::copy(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(n), buf.begin());
    return Received{n, std::move(from)};
  }

  void Close() override {
    {
      std::lock_guard<std::mutex> lock(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  const std::optional<uint16_t> kernelId_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  int ttl_ = 64;
  int failEvery_ = 0;
  std::function<void()> beforeSend_;
  int64_t attempts_ = 0;
  bool closed_ = false;
  SteadyTime deadline_ = std::chrono::steady_clock::now();
  std::deque<std::pair<std::vector<uint8_t>, PeerAddr>> inbox_;
  std::vector<Sent> sends_;
};

}  // namespace pathgauge

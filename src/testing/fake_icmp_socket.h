// An ICMP socket without a network: it records what is sent, with the time-to-live in force, can
// be told to refuse sends or fail one read, and hands Receive() the messages a test queues, each
// with the kernel instant the test gives it. ReceiveBatch() hands over all that are queued.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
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

  struct Delivery {
    Delivery(std::vector<uint8_t> m, PeerAddr f, std::optional<SteadyTime> kernel = std::nullopt,
             std::optional<int64_t> kernelWall = std::nullopt)
        : msg(std::move(m)), from(std::move(f)), kernelTime(kernel), kernelWallNs(kernelWall) {}
    std::vector<uint8_t> msg;
    PeerAddr from;
    std::optional<SteadyTime> kernelTime;
    std::optional<int64_t> kernelWallNs;  // a stamp on the wall clock, as Linux gives it
  };

  explicit FakeIcmpSocket(std::optional<uint16_t> kernelId = std::nullopt) : kernelId_(kernelId) {}

  // 0: every send succeeds; 1: every send fails; n: each n-th send fails.
  void FailSendsEvery(int n) {
    std::lock_guard<std::mutex> lock(m_);
    failEvery_ = n;
  }
  // Queues a message for Receive(), bytes from the ICMP type on, with the instant the kernel
  // would have stamped it with (none by default).
  void Deliver(std::vector<uint8_t> msg, PeerAddr from) {
    Deliver(std::move(msg), std::move(from), std::nullopt);
  }
  void Deliver(std::vector<uint8_t> msg, PeerAddr from, std::optional<SteadyTime> kernelTime) {
    std::vector<Delivery> one;
    one.emplace_back(std::move(msg), std::move(from), kernelTime);
    Deliver(std::move(one));
  }
  // Queues several at once: a reader waiting now gets them all in one ReceiveBatch().
  void Deliver(std::vector<Delivery> batch) {
    {
      std::lock_guard<std::mutex> lock(m_);
      for (Delivery& d : batch) inbox_.push_back(std::move(d));
    }
    cv_.notify_all();
  }
  // The next read fails at once with an error that is not a time-out, whatever is queued.
  void FailNextReceive() {
    {
      std::lock_guard<std::mutex> lock(m_);
      failNextReceive_ = true;
    }
    cv_.notify_all();
  }
  // How many reads were made, failed ones included.
  int64_t Receives() const {
    std::lock_guard<std::mutex> lock(m_);
    return static_cast<int64_t>(readers_.size());
  }
  // How many of them were looks: reads begun with their deadline already passed.
  int64_t Looks() const {
    std::lock_guard<std::mutex> lock(m_);
    return looks_;
  }
  // How many reads the thread `reader` made.
  int64_t ReadsBy(std::thread::id reader) const {
    std::lock_guard<std::mutex> lock(m_);
    return std::count(readers_.begin(), readers_.end(), reader);
  }
  // The thread that made the first read: the one that reads without being asked.
  std::thread::id FirstReader() const {
    std::lock_guard<std::mutex> lock(m_);
    return readers_.empty() ? std::thread::id() : readers_.front();
  }
  // Called, without the fake's lock, as SetTtl and SendTo are entered: a test moves its clock
  // there to stand for a thread pre-empted at that point, or answers the probe at once.
  void OnSetTtl(std::function<void(int)> hook) { onSetTtl_ = std::move(hook); }
  void OnSend(std::function<void(std::span<const uint8_t>)> hook) { onSend_ = std::move(hook); }
  // What SentAt() gives after each send: the kernel's transmit instant the test makes up.
  void StampSends(std::function<std::optional<SteadyTime>()> stamp) { stamp_ = std::move(stamp); }
  // Transmit stamps for TakeSendStamps() to give, as a kernel queues them.
  void QueueSendStamps(const std::vector<SendStamp>& stamps) {
    std::lock_guard<std::mutex> lock(m_);
    for (const SendStamp& st : stamps) sendStamps_.push_back(st);
  }
  // The wall clock that CheckWallClock() reports: `gap` ahead of the test's steady clock, set
  // `sets` times so far. A test sets it as it moves its clocks.
  void SetWallClock(WallCheck clocks) {
    std::lock_guard<std::mutex> lock(m_);
    wall_ = clocks;
  }
  // What SendAttemptAt() gives after each send: when the attempt that went through began.
  void StampAttempts(std::function<std::optional<SteadyTime>()> at) { attempt_ = std::move(at); }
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

  std::optional<SteadyTime> SentAt() override {
    if (!stamp_) return std::nullopt;
    return stamp_();
  }

  std::optional<SteadyTime> SendAttemptAt() override {
    if (!attempt_) return std::nullopt;
    return attempt_();
  }

  bool StampsSends() const override { return true; }

  WallCheck CheckWallClock() override {
    std::lock_guard<std::mutex> lock(m_);
    return wall_;
  }

  size_t TakeSendStamps(std::span<SendStamp> out) override {
    std::lock_guard<std::mutex> lock(m_);
    size_t n = 0;
    for (; n < out.size() && !sendStamps_.empty(); ++n) {
      out[n] = sendStamps_.front();
      sendStamps_.pop_front();
    }
    return n;
  }

  Result<void> SetTtl(int ttl) override {
    if (onSetTtl_) onSetTtl_(ttl);
    std::lock_guard<std::mutex> lock(m_);
    ttl_ = ttl;
    return Ok();
  }

  Result<void> SendTo(std::span<const uint8_t> msg, Ipv4 dst) override {
    if (onSend_) onSend_(msg);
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
  Result<size_t> ReceiveBatch(std::span<ReceiveSlot> slots) override {
    std::unique_lock<std::mutex> lock(m_);
    readers_.push_back(std::this_thread::get_id());
    if (deadline_ <= std::chrono::steady_clock::now()) ++looks_;
    if (std::exchange(failNextReceive_, false)) return MakeError("receive: failed once");
    cv_.wait_until(lock, deadline_, [&] { return closed_ || failNextReceive_ || !inbox_.empty(); });
    if (closed_) return MakeError("receive: socket closed");
    if (std::exchange(failNextReceive_, false)) return MakeError("receive: failed once");
    if (inbox_.empty()) return Error{"receive: i/o timeout", nullptr, true};
    size_t n = 0;
    for (; n < slots.size() && !inbox_.empty(); ++n) {
      Delivery q = std::move(inbox_.front());
      inbox_.pop_front();
      ReceiveSlot& slot = slots[n];
      const size_t size = std::min(q.msg.size(), slot.buf.size());
      std::copy_n(q.msg.begin(), size, slot.buf.begin());
      slot.got = Received{size, std::move(q.from), q.kernelTime, q.kernelWallNs};
    }
    return n;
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
  int64_t attempts_ = 0;
  int64_t looks_ = 0;
  bool closed_ = false;
  SteadyTime deadline_ = std::chrono::steady_clock::now();
  std::deque<Delivery> inbox_;
  std::deque<SendStamp> sendStamps_;
  WallCheck wall_;
  bool failNextReceive_ = false;
  std::vector<std::thread::id> readers_;  // the thread of each read, in order
  // Set before the tracer runs, read by its prober only.
  std::function<void(int)> onSetTtl_;
  std::function<void(std::span<const uint8_t>)> onSend_;
  std::function<std::optional<SteadyTime>()> stamp_;
  std::function<std::optional<SteadyTime>()> attempt_;
  std::vector<Sent> sends_;
};

}  // namespace pathgauge

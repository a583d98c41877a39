// TEMPORARY until the socket branch lands: the probe socket over the ICMP socket of today, so
// that the whole program runs. Times an answer from the steady reading before its send to the
// kernel's receive stamp where it has one, else to the reading after the read.
#include <array>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/icmp_message.h"
#include "platform/icmp_socket.h"
#include "platform/probe_socket.h"

namespace pathgauge {
namespace {

constexpr std::array<uint8_t, 9> kProbeData = {'p', 'a', 't', 'h', 'g', 'a', 'u', 'g', 'e'};
constexpr size_t kBatch = 32;
constexpr size_t kBufBytes = 1500;

class Adapter final : public ProbeSocket {
 public:
  Adapter(std::unique_ptr<IcmpSocket> s, uint16_t id, const Clock& clock)
      : s_(std::move(s)), id_(s_->KernelIdentifier().value_or(id)), clock_(clock) {
    (void)s_->KeepOnlyIdentifier(id_);
    storage_.resize(kBatch * kBufBytes);
    slots_.resize(kBatch);
    for (size_t i = 0; i < kBatch; ++i) {
      slots_[i].buf = std::span<uint8_t>(storage_).subspan(i * kBufBytes, kBufBytes);
    }
  }

  Result<void> Send(Ipv4 to, uint16_t seq, int ttl) override {
    const std::vector<uint8_t> msg = std::move(EncodeEcho(kIcmpEchoRequest, id_, seq, kProbeData)).value();
    (void)s_->SetTtl(ttl);
    const SteadyTime before = clock_.Now();
    {
      std::lock_guard<std::mutex> lock(m_);
      sent_[seq] = before;
    }
    return s_->SendTo(msg, to);
  }

  Result<size_t> Read(std::span<Answer> out, SteadyTime deadline, Duration gather) override {
    size_t n = 0;
    (void)s_->SetReadDeadline(deadline);
    Result<size_t> first = take(out, n, false);
    if (!first.ok()) return first.error();
    if (gather > Duration::zero() && n < out.size()) {
      std::this_thread::sleep_for(gather);
      (void)s_->SetReadDeadline(SteadyTime{});
      (void)take(out, n, true);
    }
    if (n == 0) return Error{"read: i/o timeout", nullptr, true};
    return n;
  }

  void Close() override { s_->Close(); }

 private:
  Result<size_t> take(std::span<Answer> out, size_t& n, bool gathered) {
    const size_t room = std::min(out.size() - n, slots_.size());
    Result<size_t> got = s_->ReceiveBatch(std::span<ReceiveSlot>(slots_).first(room));
    const SteadyTime now = clock_.Now();
    const WallCheck wall = s_->CheckWallClock();
    if (!got.ok()) return got.error();
    for (size_t i = 0; i < *got; ++i) {
      const ReceiveSlot& slot = slots_[i];
      Result<IcmpMessage> m = ParseIcmp(slot.buf.first(std::min(slot.got.size, slot.buf.size())));
      if (!m.ok()) continue;
      Answer a;
      a.from = slot.got.from.ip;
      if (m->type == kIcmpEchoReply && m->id == id_) {
        a.kind = AnswerKind::kEchoReply;
        a.seq = m->seq;
      } else if (m->type == kIcmpTimeExceeded || m->type == kIcmpDestUnreachable) {
        const QuotedProbe q = extractOriginalICMP(m->body);
        if (!q.found || q.id != id_) continue;
        a.kind = m->type == kIcmpTimeExceeded ? AnswerKind::kTimeExceeded : AnswerKind::kUnreachable;
        a.seq = static_cast<uint16_t>(q.seq);
      } else {
        continue;
      }
      SteadyTime sent;
      {
        std::lock_guard<std::mutex> lock(m_);
        auto it = sent_.find(a.seq);
        if (it == sent_.end()) continue;
        sent = it->second;
      }
      std::optional<SteadyTime> arrived = slot.got.kernelTime;
      if (!arrived && slot.got.kernelWallNs) {
        arrived = SteadyTime(Duration(*slot.got.kernelWallNs - wall.gapNs));
      }
      if (arrived && *arrived >= sent && *arrived <= now) {
        a.rtt = *arrived - sent;
      } else if (!gathered) {
        a.rtt = now - sent;
      }
      out[n++] = a;
    }
    return *got;
  }

  std::unique_ptr<IcmpSocket> s_;
  const uint16_t id_;
  const Clock& clock_;
  std::mutex m_;
  std::unordered_map<uint16_t, SteadyTime> sent_;
  std::vector<uint8_t> storage_;
  std::vector<ReceiveSlot> slots_;
};

}  // namespace

Result<std::unique_ptr<ProbeSocket>> OpenProbeSocket(const ProbeSocketSettings& settings) {
  Result<std::unique_ptr<IcmpSocket>> s = OpenIcmpSocket();
  if (!s.ok()) return s.error();
  (*s)->ExpectAnswersWithin(settings.timeout);
  const Clock& clock = settings.clock != nullptr ? *settings.clock : SystemClock();
  return std::unique_ptr<ProbeSocket>(
      std::make_unique<Adapter>(std::move(s).value(), settings.identifier, clock));
}

}  // namespace pathgauge

// The receive thread: reads every ICMP message, keeps the answers to our own probes and records
// each on the hop of its probe's time-to-live.
#include <vector>

#include "platform/icmp_message.h"
#include "tracer/tracer.h"

namespace pathgauge {
QuotedProbe extractOriginalICMP(std::span<const uint8_t> quoted) {
  // An IPv4 header is at least 20 bytes, and the Echo header 8 more.
  if (quoted.size() < 28) return {};
  const size_t h = static_cast<size_t>(quoted[0] & 0x0F) * 4;
  if (h < 20 || quoted.size() < h + 8) return {};
  return QuotedProbe{ReadBe16(quoted, h + 4), ReadBe16(quoted, h + 6), true};
}

std::string peerString(const PeerAddr& from) {
  switch (from.kind) {
    case PeerAddr::Kind::kIp:
    case PeerAddr::Kind::kIpPort:
      return from.ip.ToString();  // a datagram socket's port means nothing to a hop
    case PeerAddr::Kind::kOther:
      break;
  }
  return from.text;
}

void Tracer::receiveLoop() {
  std::vector<uint8_t> buf(kReceiveBufferSize);  // one buffer for every read
  while (!stop_.Given()) {
    // The deadline bounds how long a quiet socket hides the stop signal.
    (void)conn_->SetReadDeadline(clock_->Now() + kReadWait);
    Result<Received> got = conn_->Receive(buf);
    if (!got.ok()) {
      // A deadline is the idle case; anything else is dropped and read again at once, unless it
      // came from Stop() closing the socket, which the loop condition sees.
      continue;
    }
    // The receive instant is read here, before handleMessage forms the sender's text; the
    // round-trip time then leaves out the parse and that small step.
    const SteadyTime now = clock_->Now();
    const size_t n = got->size < buf.size() ? got->size : buf.size();
    handleMessage(std::span<const uint8_t>(buf.data(), n), got->from, now);
  }
}

void Tracer::handleMessage(std::span<const uint8_t> msg, const PeerAddr& from, SteadyTime now) {
  Result<IcmpMessage> m = ParseIcmp(msg);
  if (!m.ok()) return;
  // Only the type is tested before the identifier; the code never is, so every kind of
  // Destination Unreachable ends the path.
  switch (m->type) {
    case kIcmpEchoReply:
      if (m->id == pid_) handleReply(m->seq, peerString(from), now, true);
      return;
    case kIcmpTimeExceeded:
    case kIcmpDestUnreachable: {
      const QuotedProbe q = extractOriginalICMP(m->body);
      if (q.found && q.id == pid_) {
        handleReply(q.seq, peerString(from), now, m->type == kIcmpDestUnreachable);
      }
      return;
    }
    default:
      return;  // Echo Requests included: not an answer
  }
}

void Tracer::handleReply(int64_t seq, const std::string& peer, SteadyTime now, bool reached) {
  int64_t ttl = 0;
  Duration elapsed{0};
  {
    MutexLock lock(mu_);
    auto it = probes_.find(seq);
    // No entry: a duplicate, an answer after its probe expired, or to a probe taken back.
    if (it == probes_.end()) return;
    ttl = it->second.ttl;
    elapsed = now - it->second.sent;
    probes_.erase(it);
  }
  const int64_t ns = elapsed.count();
  const double rttMs =
      (static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9) * 1000;
  if (ttl < 1 || ttl > maxHops_) return;
  hops_[ttl - 1]->recordRecv(rttMs, peer, reached);
  if (!reached) return;
  MutexLock lock(mu_);
  if (maxActive_ > ttl) maxActive_ = ttl;  // never raised again
}

}  // namespace pathgauge

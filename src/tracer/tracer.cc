// Building the tracer, and its life: Start, Stop and the end of its threads.
#include "tracer/tracer.h"

#include <utility>

#include "tracer/reverse_lookups.h"
#include "util/quote.h"

namespace pathgauge {
namespace {

// The identifier that marks our probes on `conn`: a datagram ICMP socket on Linux overwrites the
// Echo identifier with its local port, and replies then carry that port, not the process number.
uint16_t ProbeIdentifier(const IcmpSocket& conn, int64_t pid) {
  return conn.KernelIdentifier().value_or(static_cast<uint16_t>(pid));
}

}  // namespace

Result<std::unique_ptr<Tracer>> NewTracer(const std::string& target, int64_t maxHops,
                                          Duration interval, Duration timeout, TracerDeps deps) {
  // The socket is opened, and every right given up, before anything is read from outside: the
  // target's lookup already parses a name server's answer. A socket that cannot be opened is
  // reported by Start, so that a resolve error still comes first.
  int64_t pid = deps.processId() & 0xFFFF;
  Result<std::unique_ptr<IcmpSocket>> conn = deps.openSocket();
  if (conn.ok()) {
    pid = ProbeIdentifier(**conn, pid);
    // While the rights are still there: foreign ICMP is dropped before it can crowd our answers
    // out of the receive buffer, and the filter is locked. Without it every message is still
    // matched here, only at a higher cost under a flood.
    (void)(*conn)->KeepOnlyIdentifier(static_cast<uint16_t>(pid));
  }
  Result<void> dropped = deps.dropPrivileges();
  if (!dropped.ok()) {
    if (conn.ok()) (*conn)->Close();
    return Wrap("cannot drop privileges", dropped.error());
  }

  Result<std::vector<std::string>> addrs = deps.resolver->LookupHost(target);
  if (!addrs.ok()) return Wrap("resolve " + Quote(target), addrs.error());

  std::optional<Ipv4> ip;
  for (const std::string& text : *addrs) {
    ip = Ipv4::ParseIp(text);
    if (ip) break;
  }
  if (!ip) return MakeError("no IPv4 address for " + target + " (IPv6 not yet supported)");

  std::unique_ptr<Tracer> t(new Tracer);
  t->target_ = target;
  t->targetIP_ = *ip;
  // The option parser rejects a negative count; should one come anyway, it means no hops.
  t->maxHops_ = maxHops < 0 ? 0 : maxHops;
  t->interval_ = interval;
  t->timeout_ = timeout;

  // The lookup runs on the hop's own thread, possibly after the tracer is gone, so it holds only
  // its own table and the resolver, which outlives every tracer. Hops that share a first
  // responder share its one query.
  ReverseLookup lookup = SharedReverseLookup(deps.resolver);
  t->hops_.reserve(static_cast<size_t>(t->maxHops_));
  for (int64_t ttl = 1; ttl <= t->maxHops_; ++ttl) t->hops_.push_back(Hop::Create(ttl, lookup));

  t->icmpId_ = pid;
  if (conn.ok()) {
    t->conn_ = std::move(conn).value();
  } else {
    t->openError_ = conn.error();
  }
  t->clock_ = deps.clock;
  t->makeAlarm_ = std::move(deps.makeAlarm);
  {
    MutexLock lock(t->mu_);
    t->maxActive_ = t->maxHops_;
  }
  t->started_ = t->clock_->Now();
  return t;
}

Tracer::~Tracer() {
  Stop();
  // The threads join as threads_ is destroyed, before any member they use.
}

Result<void> Tracer::Start(SweepTimer sweepTimer) {
  if (startCalled_) return MakeError("tracer already started");
  startCalled_ = true;
  if (conn_ == nullptr) {
    return Wrap("cannot open ICMP socket (run as Administrator)",
                openError_ ? *openError_ : MakeError("no socket"));
  }
  conn_->ExpectAnswersWithin(timeout_);
  // Without an alarm to wake it, the sweeper keeps the ticks itself; a caller's SweepIfDue then
  // finds most of them taken.
  if (sweepTimer == SweepTimer::kCaller && makeAlarm_) standInAlarm_ = makeAlarm_();
  readStorage_.resize(kReceiveBatch * kReceiveBufferSize);
  readSlots_.resize(kReceiveBatch);
  for (size_t i = 0; i < kReceiveBatch; ++i) {
    readSlots_[i].buf =
        std::span<uint8_t>(readStorage_).subspan(i * kReceiveBufferSize, kReceiveBufferSize);
  }
  threads_.emplace_back([this] {
    NameThisThread("pg-recv");
    receiveLoop();
  });
  threads_.emplace_back([this] {
    NameThisThread("pg-probe");
    probeLoop();
  });
  threads_.emplace_back([this] {
    NameThisThread("pg-sweep");
    sweepLoop();
  });
  return Ok();
}

void Tracer::Stop() {
  stop_.Give();  // a second call finds it given and changes nothing
  gate_.Close();
  if (standInAlarm_ != nullptr) standInAlarm_->Set(Duration::zero());  // the sweeper's wait
  // Wakes a receive in progress; closing a closed socket does nothing.
  if (conn_ != nullptr) conn_->Close();
}

void Tracer::Join() {
  for (std::jthread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

int64_t Tracer::MaxActive() const {
  MutexLock lock(mu_);
  return maxActive_;
}

size_t Tracer::PendingCount() const {
  MutexLock lock(mu_);
  return probes_.size();
}

void Tracer::SetSocketForTest(std::unique_ptr<IcmpSocket> conn) { conn_ = std::move(conn); }

void Tracer::FilePendingForTest(int64_t seq, int64_t ttl, SteadyTime sent) {
  sendInstants_.Forget(seq);  // not sent: measured from `sent`
  {
    // Filed in the past, unlike any probe sent: the ticks the sweeps skipped may expire it.
    MutexLock lock(sweepMu_);
    nextUseful_ = SteadyTime::min();
  }
  MutexLock lock(mu_);
  probes_[seq] = Pending{ttl, sent, {}, 0};
}

}  // namespace pathgauge

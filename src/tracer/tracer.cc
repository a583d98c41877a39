// Building the tracer, and its life: Start, Stop and the end of its threads.
#include "tracer/tracer.h"

#include <utility>

#include "tracer/reverse_lookups.h"
#include "util/quote.h"

namespace pathgauge {

Result<std::unique_ptr<Tracer>> NewTracer(const std::string& target, int64_t maxHops,
                                          Duration interval, Duration timeout, TracerDeps deps) {
  // The socket is opened, and every right given up, before anything is read from outside: the
  // target's lookup already parses a name server's answer. A socket that cannot be opened is
  // reported by Start, so that a resolve error still comes first.
  const ProbeSocketSettings settings{static_cast<uint16_t>(deps.processId() & 0xFFFF), timeout,
                                     deps.clock};
  Result<std::unique_ptr<ProbeSocket>> socket = deps.openSocket(settings);
  Result<void> dropped = deps.dropPrivileges();
  if (!dropped.ok()) {
    if (socket.ok()) (*socket)->Close();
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
  t->clock_ = deps.clock;

  // The lookup runs on the hop's own thread, possibly after the tracer is gone, so it holds only
  // its own table and the resolver, which outlives every tracer. Hops that share a first
  // responder share its one query.
  ReverseLookup lookup = SharedReverseLookup(deps.resolver);
  t->hops_.reserve(static_cast<size_t>(t->maxHops_));
  for (int64_t ttl = 1; ttl <= t->maxHops_; ++ttl) t->hops_.push_back(Hop::Create(ttl, lookup));

  if (socket.ok()) {
    t->socket_ = std::move(socket).value();
  } else {
    t->openError_ = socket.error();
  }
  t->table_ = std::make_unique<ProbeTable>(t->maxHops_);
  t->started_ = t->clock_->Now();
  return t;
}

Tracer::~Tracer() {
  Stop();
  // The threads join as threads_ is destroyed, before any member they use.
}

Result<void> Tracer::Start() {
  if (sweeper_ != nullptr) return MakeError("tracer already started");
  if (socket_ == nullptr) {
    return Wrap("cannot open ICMP socket (run as Administrator)",
                openError_ ? *openError_ : MakeError("no socket"));
  }
  sweeper_ = std::make_unique<Sweeper>(*table_, hops_, timeout_, *clock_);
  receiver_ = std::make_unique<Receiver>(*socket_, *table_, hops_, *clock_, timeout_);
  prober_ = std::make_unique<Prober>(*socket_, *table_, hops_, targetIP_, interval_, *clock_);
  threads_.emplace_back([this] {
    NameThisThread("pg-recv");
    receiver_->Run();
  });
  threads_.emplace_back([this] {
    NameThisThread("pg-probe");
    prober_->Run();
  });
  threads_.emplace_back([this] {
    NameThisThread("pg-sweep");
    sweeper_->Run();
  });
  return Ok();
}

void Tracer::Stop() {
  if (prober_ != nullptr) prober_->Stop();
  if (sweeper_ != nullptr) sweeper_->Stop();
  // Closes the socket, which ends a read or send under way; closing it again does nothing.
  if (receiver_ != nullptr) {
    receiver_->Stop();
  } else if (socket_ != nullptr) {
    socket_->Close();
  }
}

void Tracer::Join() {
  for (std::jthread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void CatchUpAnswers(Tracer& tracer, Duration limit) {
  if (tracer.receiver_ != nullptr) tracer.receiver_->CatchUp(limit);
}

}  // namespace pathgauge

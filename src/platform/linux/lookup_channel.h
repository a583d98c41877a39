// The two ends of the channel between the tracer process and its lookup helper (see
// lookup_codec.h for the messages).
#pragma once

#include <memory>

#include "platform/linux/lookup_codec.h"
#include "platform/resolver.h"

namespace pathgauge {

// The tracer's end: a Resolver whose every lookup is a request over `channel`, a SOCK_SEQPACKET
// socket it owns (-1: no helper runs, and every lookup fails). An IP literal and an empty name are
// answered here, as the system's resolver answers them. Several threads may ask at once; whoever
// waits reads for all, so no thread of its own runs. Once the channel fails or ends, every lookup
// fails, at once and for good.
std::unique_ptr<Resolver> NewChannelResolver(int channel);

// The helper's answer to one request, from `resolver`.
LookupMessage AnswerRequest(const LookupRequest& request, Resolver& resolver);

// The helper's end: answers the requests on `channel` with `resolver`, on `threads` threads (this
// one among them), until the channel ends or fails; then ends the process. A request that is none
// of the two kinds gets no answer.
[[noreturn]] void ServeLookups(int channel, Resolver& resolver, int threads);

// From now on SystemResolver() in this process asks over `channel` (see NewChannelResolver): the
// tracer process, once its helper is split off. Call before any lookup and any thread.
void SendLookupsOver(int channel);

// The channel's resolver once SendLookupsOver has run; null before.
Resolver* ChannelResolverInUse();

// The C library's resolver in this process, whatever SendLookupsOver did: the helper's.
Resolver& InProcessResolver();

}  // namespace pathgauge

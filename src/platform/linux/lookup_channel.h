// The two ends of the channel between the tracer process and its lookup helper (see
// lookup_codec.h for the messages).
#pragma once

#include <memory>

#include "platform/linux/lookup_codec.h"
#include "platform/resolver.h"
#include "util/clock.h"

namespace pathgauge {

// The tracer's end: a Resolver whose every lookup is a request over `channel`, a SOCK_SEQPACKET
// socket it owns (-1: no helper runs, and every lookup fails). An IP literal and an empty name are
// answered here, as the system's resolver answers them. Several threads may ask at once; whoever
// waits reads for all, so no thread of its own runs. Once the channel fails or ends, every lookup
// fails, at once and for good.
std::unique_ptr<Resolver> NewChannelResolver(int channel);

// The helper's answer to one request, from `resolver`.
LookupMessage AnswerRequest(const LookupRequest& request, Resolver& resolver);

// The helper's end: answers the requests on `channel` with `resolver` on `threads` threads of its
// own, while this one waits for the tracer's side to shut or close and then ends the process at
// once, even with every thread in a lookup. A request that is none of the two kinds gets no
// answer.
[[noreturn]] void ServeLookups(int channel, Resolver& resolver, int threads);

// From now on SystemResolver() in this process asks over `channel` (see NewChannelResolver): the
// tracer process, once its helper is split off. Call before any lookup and any thread.
void SendLookupsOver(int channel);

// Shuts the tracer's side of the channel SendLookupsOver named, which the helper takes for its
// end, and waits at most `wait` for the helper's side to close. Nothing to do without a channel.
void EndChannel(Duration wait);

// The channel's resolver once SendLookupsOver has run; null before.
Resolver* ChannelResolverInUse();

// The C library's resolver in this process, whatever SendLookupsOver did: the helper's.
Resolver& InProcessResolver();

}  // namespace pathgauge

// Reverse lookups shared by all hops of a tracer. In the first round every hop beyond the target
// answers with the target's address; each address is still asked for only once.
#pragma once

#include <array>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hop/hop.h"
#include "platform/ipv4.h"
#include "platform/resolver.h"
#include "util/thread_annotations.h"

namespace pathgauge {

class ReverseLookups {
 public:
  // `resolver` must outlive every lookup, which can outlive the tracer (the system's does).
  explicit ReverseLookups(Resolver* resolver) : resolver_(resolver) {}

  // The names of `addr`. The first caller for an address asks the resolver; callers that come
  // while it asks wait for its answer, later ones get it at once. A failure is an answer too:
  // no names, and the address is never asked for again. Takes no lock while it waits.
  std::vector<std::string> Names(Ipv4 addr) PG_EXCLUDES(mu_);

 private:
  Resolver* const resolver_;
  Mutex mu_;
  std::map<std::array<uint8_t, 4>, std::shared_future<std::vector<std::string>>> answers_
      PG_GUARDED_BY(mu_);
};

// A hop's lookup backed by one table for all the hops it is given to. The function owns the
// table, so lookup threads still running after the tracer has gone keep it alive.
ReverseLookup SharedReverseLookup(Resolver* resolver);

}  // namespace pathgauge

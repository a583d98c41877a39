#include "tracer/reverse_lookups.h"

#include <utility>

#include "platform/process.h"

namespace pathgauge {

std::vector<std::string> ReverseLookups::Names(Ipv4 addr) {
  std::promise<std::vector<std::string>> mine;
  std::shared_future<std::vector<std::string>> answer;
  bool first = false;
  {
    MutexLock lock(mu_);
    auto [it, added] = answers_.try_emplace(addr.octets);
    if (added) it->second = mine.get_future().share();
    answer = it->second;
    first = added;
  }
  if (first) {
    // An exception (bad_alloc in the resolver, say) is a failed lookup like any other: it must
    // neither end the program nor leave the hops that wait here with a broken promise.
    std::vector<std::string> names;
    try {
      Result<std::vector<std::string>> got = resolver_->LookupAddr(addr.ToString());
      if (got.ok()) names = std::move(got).value();
    } catch (...) {
      names.clear();
    }
    mine.set_value(std::move(names));
  }
  return answer.get();
}

ReverseLookup SharedReverseLookup(Resolver* resolver) {
  auto table = std::make_shared<ReverseLookups>(resolver);
  return [table](Ipv4 addr) {
    NameThisThread("pg-lookup");  // each lookup runs on a thread of its own
    return table->Names(addr);
  };
}

}  // namespace pathgauge

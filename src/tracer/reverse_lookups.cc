#include "tracer/reverse_lookups.h"

#include <utility>

namespace pathgauge {

std::vector<std::string> ReverseLookups::Names(const std::string& addr) {
  std::promise<std::vector<std::string>> mine;
  std::shared_future<std::vector<std::string>> answer;
  bool first = false;
  {
    MutexLock lock(mu_);
    auto [it, added] = answers_.try_emplace(addr);
    if (added) it->second = mine.get_future().share();
    answer = it->second;
    first = added;
  }
  if (first) {
    Result<std::vector<std::string>> names = resolver_->LookupAddr(addr);
    mine.set_value(names.ok() ? std::move(names).value() : std::vector<std::string>{});
  }
  return answer.get();
}

ReverseLookup SharedReverseLookup(Resolver* resolver) {
  auto table = std::make_shared<ReverseLookups>(resolver);
  return [table](const std::string& addr) { return table->Names(addr); };
}

}  // namespace pathgauge

#include "platform/resolver.h"

#include "platform/ipv4.h"
#include "platform/ipv6_text.h"
#include "platform/resolver_common.h"
#include "util/quote.h"

namespace pathgauge {

Error LookupError(const std::string& name, const std::string& why) {
  return MakeError("lookup " + Quote(name) + ": " + why);
}

bool IsIpLiteral(const std::string& host) {
  if (Ipv4::Parse(host)) return true;
  size_t pct = host.find('%');
  if (pct != std::string::npos && pct + 1 == host.size()) return false;  // empty zone
  return ParseIpv6Text(host.substr(0, pct)).has_value();
}

Resolver& SystemResolver() {
  // Leaked on purpose: reverse lookups may still run on detached threads while the process exits.
  static Resolver* resolver = NewSystemResolver();
  return *resolver;
}

}  // namespace pathgauge

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/resolver.h"
#include "util/quote.h"

namespace pathgauge {
namespace {

// True for a text that inet_pton takes as it stands; an IPv6 address may carry a "%zone".
bool isIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return true;
  size_t pct = host.find('%');
  if (pct != std::string::npos && pct + 1 == host.size()) return false;  // empty zone
  return inet_pton(AF_INET6, host.substr(0, pct).c_str(), buf) == 1;
}

// "lookup "name": why". The name is the user's text or a hosts file's, so it is quoted: no
// control byte of it reaches a terminal raw.
Error lookupError(const std::string& name, const std::string& why) {
  return MakeError("lookup " + Quote(name) + ": " + why);
}

Error lookupError(const std::string& name, int rc, int savedErrno) {
  return lookupError(name, rc == EAI_SYSTEM ? std::strerror(savedErrno) : gai_strerror(rc));
}

class SystemResolverImpl final : public Resolver {
 public:
  Result<std::vector<std::string>> LookupHost(const std::string& host) override {
    if (host.empty()) return lookupError(host, "no such host");
    if (isIpLiteral(host)) return std::vector<std::string>{host};

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;  // one entry per address instead of one per socket type
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return lookupError(host, rc, errno);

    std::vector<std::string> addrs;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      char text[INET6_ADDRSTRLEN];
      const void* src = nullptr;
      if (ai->ai_family == AF_INET) {
        src = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
      } else if (ai->ai_family == AF_INET6) {
        src = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
      } else {
        continue;
      }
      if (inet_ntop(ai->ai_family, src, text, sizeof text) == nullptr) continue;
      if (std::find(addrs.begin(), addrs.end(), text) == addrs.end()) addrs.emplace_back(text);
    }
    freeaddrinfo(res);
    if (addrs.empty()) return lookupError(host, "no such host");
    return addrs;
  }

  Result<std::vector<std::string>> LookupAddr(const std::string& addr) override {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, addr.c_str(), &sin->sin_addr) == 1) {
      sin->sin_family = AF_INET;
      len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, addr.c_str(), &sin6->sin6_addr) == 1) {
      sin6->sin6_family = AF_INET6;
      len = sizeof(sockaddr_in6);
    } else {
      return lookupError(addr, "unrecognized address");
    }
    char host[NI_MAXHOST];
    int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                         NI_NAMEREQD);
    if (rc != 0) return lookupError(addr, rc, errno);
    return std::vector<std::string>{host};
  }
};

}  // namespace

Resolver& SystemResolver() {
  // Leaked on purpose: reverse lookups may still run on detached threads while the process exits.
  static Resolver* resolver = new SystemResolverImpl;
  return *resolver;
}

}  // namespace pathgauge

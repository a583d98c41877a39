#include "platform/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/linux/errno_error.h"
#include "platform/linux/lookup_channel.h"
#include "platform/privileges.h"
#include "platform/resolver_common.h"

namespace pathgauge {
namespace {

// Replaced since the start, the file is out of the confinement's reach; the C library would take
// that for no file at all and ask 127.0.0.1.
constexpr char kConfigGone[] = "resolv.conf cannot be read (replaced since the start)";

// EAI_SYSTEM only says that the cause is in errno, so callers pass errno straight after the failed
// call, before anything can overwrite it.
Error lookupError(const std::string& name, int rc, int savedErrno) {
  // Lookups run on several threads at once: strerror may share one buffer among them.
  return LookupError(name,
                     rc == EAI_SYSTEM ? ErrnoText(savedErrno) : std::string(gai_strerror(rc)));
}

class CLibraryResolver final : public Resolver {
 public:
  Result<std::vector<std::string>> LookupHost(const std::string& host) override {
    if (host.empty()) return LookupError(host, "no such host");
    if (IsIpLiteral(host)) return std::vector<std::string>{host};
    // Comes after the literal check, so addresses still resolve when the configuration is gone.
    if (!ResolverConfigReadable()) return LookupError(host, kConfigGone);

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
    if (addrs.empty()) return LookupError(host, "no such host");
    return addrs;
  }

  Result<std::vector<std::string>> LookupAddr(const std::string& addr) override {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // Both pointers view the same storage, and the family that parses sets the length. inet_pton
    // takes no zone, so fe80::1%lo ends as an unrecognized address.
    if (inet_pton(AF_INET, addr.c_str(), &sin->sin_addr) == 1) {
      sin->sin_family = AF_INET;
      len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, addr.c_str(), &sin6->sin6_addr) == 1) {
      sin6->sin6_family = AF_INET6;
      len = sizeof(sockaddr_in6);
    } else {
      return LookupError(addr, "unrecognized address");
    }
    if (!ResolverConfigReadable()) return LookupError(addr, kConfigGone);
    char host[NI_MAXHOST];
    // Without NI_NAMEREQD an address that has no name would come back as its own digits and pass
    // for a host name.
    int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                         NI_NAMEREQD);
    if (rc != 0) return lookupError(addr, rc, errno);
    return std::vector<std::string>{host};
  }
};

// The tracer process's lookups go to its helper once it is split off; until then, and in a
// process that never splits (a test), the C library answers them here.
class ProcessResolver final : public Resolver {
 public:
  Result<std::vector<std::string>> LookupHost(const std::string& host) override {
    return current().LookupHost(host);
  }
  Result<std::vector<std::string>> LookupAddr(const std::string& addr) override {
    return current().LookupAddr(addr);
  }

 private:
  static Resolver& current() {
    Resolver* channel = ChannelResolverInUse();
    return channel != nullptr ? *channel : InProcessResolver();
  }
};

}  // namespace

Resolver& InProcessResolver() {
  static Resolver* resolver = new CLibraryResolver;  // never destroyed, as SystemResolver()
  return *resolver;
}

Resolver* NewSystemResolver() { return new ProcessResolver; }

}  // namespace pathgauge

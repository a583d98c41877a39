#include "platform/resolver.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "platform/ipv4.h"
#include "platform/ipv6_text.h"
#include "platform/resolver_common.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide_text.h"

namespace pathgauge {
namespace {

// Winsock must be started once before its first name lookup; it stays up for the process's life.
// The result of that one start, 0 for success.
int winsockStarted() {
  static const int rc = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return rc;
}

class SystemResolverImpl final : public Resolver {
 public:
  Result<std::vector<std::string>> LookupHost(const std::string& host) override {
    if (host.empty()) return LookupError(host, "no such host");
    if (IsIpLiteral(host)) return std::vector<std::string>{host};
    if (int rc = winsockStarted()) return LookupError(host, SystemErrorText(rc));

    // The wide call: the narrow one reads the name in the ANSI code page, which is UTF-8 only
    // where the manifest's code page is honoured (Windows 10 1903 and later).
    const std::wstring wide = WideFromUtf8(host);
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;  // one entry per address instead of one per socket type
    ADDRINFOW* res = nullptr;
    if (int rc = GetAddrInfoW(wide.c_str(), nullptr, &hints, &res)) {
      return LookupError(host, SystemErrorText(rc));
    }
    std::vector<std::string> addrs;
    for (const ADDRINFOW* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      wchar_t text[NI_MAXHOST];
      if (GetNameInfoW(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen), text, NI_MAXHOST,
                       nullptr, 0, NI_NUMERICHOST) != 0) {
        continue;
      }
      std::string addr = Utf8FromWide(text);
      if (std::find(addrs.begin(), addrs.end(), addr) == addrs.end()) {
        addrs.push_back(std::move(addr));
      }
    }
    FreeAddrInfoW(res);
    if (addrs.empty()) return LookupError(host, "no such host");
    return addrs;
  }

  Result<std::vector<std::string>> LookupAddr(const std::string& addr) override {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (std::optional<Ipv4> ip = Ipv4::Parse(addr)) {
      sin->sin_family = AF_INET;
      std::copy(ip->octets.begin(), ip->octets.end(), reinterpret_cast<uint8_t*>(&sin->sin_addr));
      len = sizeof(sockaddr_in);
    } else if (std::optional<std::array<uint8_t, 16>> a6 = ParseIpv6Text(addr)) {
      sin6->sin6_family = AF_INET6;
      std::copy(a6->begin(), a6->end(), reinterpret_cast<uint8_t*>(&sin6->sin6_addr));
      len = sizeof(sockaddr_in6);
    } else {
      return LookupError(addr, "unrecognized address");
    }
    if (int rc = winsockStarted()) return LookupError(addr, SystemErrorText(rc));
    // The wide call: the narrow one gives the name in the system's code page, where a name
    // beyond ASCII (from the hosts file, say) may not fit.
    wchar_t host[NI_MAXHOST];
    if (int rc = GetNameInfoW(reinterpret_cast<const sockaddr*>(&ss), len, host, NI_MAXHOST,
                              nullptr, 0, NI_NAMEREQD)) {
      return LookupError(addr, SystemErrorText(rc));
    }
    std::string name = Utf8FromWide(host);
    if (name.empty()) return LookupError(addr, "name not representable as UTF-8");
    return std::vector<std::string>{std::move(name)};
  }
};

}  // namespace

Resolver* NewSystemResolver() { return new SystemResolverImpl; }

}  // namespace pathgauge

// A resolver with canned answers that counts the queries it gets.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ipv4.h"
#include "platform/resolver.h"

namespace pathgauge {

class FakeResolver final : public Resolver {
 public:
  using Answer = Result<std::vector<std::string>>;

  void SetHost(const std::string& host, Answer answer) {
    std::lock_guard<std::mutex> lock(m_);
    hosts_.insert_or_assign(host, std::move(answer));
  }
  void SetAddr(const std::string& addr, Answer answer) {
    std::lock_guard<std::mutex> lock(m_);
    addrs_.insert_or_assign(addr, std::move(answer));
  }
  int HostQueries() const {
    std::lock_guard<std::mutex> lock(m_);
    return hostQueries_;
  }
  int AddrQueries() const {
    std::lock_guard<std::mutex> lock(m_);
    return addrQueries_;
  }

  // Like the system's: an IP literal (IPv4, or anything with a colon) yields itself and is no
  // query. An unknown name fails.
  Answer LookupHost(const std::string& host) override {
    if (Ipv4::Parse(host) || host.find(':') != std::string::npos) {
      return std::vector<std::string>{host};
    }
    std::lock_guard<std::mutex> lock(m_);
    ++hostQueries_;
    auto it = hosts_.find(host);
    if (it == hosts_.end()) return MakeError("lookup " + host + ": no such host");
    return it->second;
  }
  Answer LookupAddr(const std::string& addr) override {
    std::lock_guard<std::mutex> lock(m_);
    ++addrQueries_;
    auto it = addrs_.find(addr);
    if (it == addrs_.end()) return MakeError("lookup " + addr + ": no such host");
    return it->second;
  }

 private:
  mutable std::mutex m_;
  std::map<std::string, Answer> hosts_;
  std::map<std::string, Answer> addrs_;
  int hostQueries_ = 0;
  int addrQueries_ = 0;
};

// Hops look names up on detached threads that may outlive a test, so their resolver never dies.
inline FakeResolver& LastingResolver() {
  static FakeResolver* r = new FakeResolver;
  return *r;
}

}  // namespace pathgauge

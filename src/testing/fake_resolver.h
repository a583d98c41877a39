// A resolver with canned answers that counts the queries it gets, and can hold reverse lookups
// until a test lets them answer.
#pragma once

#include <chrono>
#include <condition_variable>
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
  // Reverse queries for one address.
  int AddrQueries(const std::string& addr) const {
    std::lock_guard<std::mutex> lock(m_);
    auto it = addrQueriesOf_.find(addr);
    return it == addrQueriesOf_.end() ? 0 : it->second;
  }
  // Waits, in real time, until at least `n` reverse queries came in, or `limit` passed.
  bool WaitForAddrQueries(int n, std::chrono::nanoseconds limit) const {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, limit, [&] { return addrQueries_ >= n; });
  }
  // While held, a reverse query is counted and then waits before it answers.
  void HoldAddrLookups() {
    std::lock_guard<std::mutex> lock(m_);
    held_ = true;
  }
  void ReleaseAddrLookups() {
    {
      std::lock_guard<std::mutex> lock(m_);
      held_ = false;
    }
    cv_.notify_all();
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
    std::unique_lock<std::mutex> lock(m_);
    ++addrQueries_;
    ++addrQueriesOf_[addr];
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    auto it = addrs_.find(addr);
    if (it == addrs_.end()) return MakeError("lookup " + addr + ": no such host");
    return it->second;
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool held_ = false;
  std::map<std::string, int> addrQueriesOf_;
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

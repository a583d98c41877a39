#include "platform/linux/lookup_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/linux/unique_fd.h"
#include "platform/resolver_common.h"

namespace pathgauge {
namespace {

constexpr char kNoHelper[] = "no answer from the lookup helper";

// One message into `buf`, which holds kMaxLookupMessageBytes + 1 bytes: its length, 0 at the end of
// the channel, -1 on a failure. A message longer than any well-formed one comes back as
// kMaxLookupMessageBytes + 1 bytes, cut short, so never well-formed. recv and not recvmsg: a
// descriptor sent along is dropped by the kernel, and the tracer's filter allows recvmsg only on
// its ICMP sockets.
ssize_t receiveOne(int fd, uint8_t* buf) {
  for (;;) {
    // MSG_TRUNC: the message's whole length, however much of it fitted.
    const ssize_t n = recv(fd, buf, kMaxLookupMessageBytes + 1, MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    return std::min(n, static_cast<ssize_t>(kMaxLookupMessageBytes + 1));
  }
}

bool sendOne(int fd, const LookupMessage& m) {
  for (;;) {
    const ssize_t n = send(fd, m.data(), m.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(m.size());
  }
}

class ChannelResolver final : public Resolver {
 public:
  explicit ChannelResolver(int channel) : fd_(channel) {}

  Result<std::vector<std::string>> LookupHost(const std::string& host) override {
    if (host.empty()) return LookupError(host, "no such host");
    if (IsIpLiteral(host)) return std::vector<std::string>{host};
    if (host.size() > kMaxHostTextBytes || host.find('\0') != std::string::npos) {
      return LookupError(host, "no such host");
    }
    std::optional<LookupMessage> answer =
        exchange([&](uint32_t id) { return EncodeForwardRequest(id, host); });
    if (!answer) return LookupError(host, kNoHelper);
    return DecodeForwardAnswer(*answer, host);
  }

  Result<std::vector<std::string>> LookupAddr(const std::string& addr) override {
    const std::optional<Ipv4> ip = Ipv4::Parse(addr);
    if (!ip) return LookupError(addr, "unrecognized address");
    std::optional<LookupMessage> answer =
        exchange([&](uint32_t id) { return EncodeReverseRequest(id, *ip); });
    if (!answer) return LookupError(addr, kNoHelper);
    std::vector<std::string> names = DecodeReverseAnswer(*answer, *ip);
    if (names.empty()) return LookupError(addr, "no name");
    return names;
  }

 private:
  struct Slot {
    bool done = false;
    std::optional<LookupMessage> answer;
  };

  // Sends the request made for a fresh id and waits for the answer with that id; nothing once the
  // channel has failed. The first waiter that finds nobody reading reads, files each answer with
  // its waiter and stops once its own has come, so that another takes over.
  template <typename MakeRequest>
  std::optional<LookupMessage> exchange(const MakeRequest& make) {
    Slot slot;
    uint32_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (broken_ || !fd_.valid()) return std::nullopt;
      id = ++nextId_;
      waiting_[id] = &slot;
    }
    if (!sendOne(fd_.get(), make(id))) {
      std::lock_guard<std::mutex> lock(mu_);
      waiting_.erase(id);
      return std::nullopt;
    }
    std::unique_lock<std::mutex> lock(mu_);
    while (!slot.done && !broken_) {
      if (reading_) {
        cv_.wait(lock);
        continue;
      }
      reading_ = true;
      lock.unlock();
      const ssize_t n = receiveOne(fd_.get(), buf_);
      lock.lock();
      reading_ = false;
      if (n <= 0) {
        broken_ = true;  // the helper is gone: it is not started again
      } else {
        const std::span<const uint8_t> msg(buf_, static_cast<size_t>(n));
        const std::optional<uint32_t> to = AnswerId(msg);
        const auto it = to ? waiting_.find(*to) : waiting_.end();
        if (it != waiting_.end()) {
          it->second->answer.emplace(msg.begin(), msg.end());
          it->second->done = true;
          waiting_.erase(it);
        }
      }
      cv_.notify_all();
    }
    waiting_.erase(id);
    return std::move(slot.answer);
  }

  const UniqueFd fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reading_ = false;  // a waiter reads; guarded by mu_, like the three below
  bool broken_ = false;
  uint32_t nextId_ = 0;
  std::unordered_map<uint32_t, Slot*> waiting_;
  uint8_t buf_[kMaxLookupMessageBytes + 1]{};  // only the waiter that reads
};

// SystemResolver(): the channel's once SendLookupsOver has named one, else the C library's.
std::atomic<Resolver*> channelResolver{nullptr};
std::atomic<int> channelFd{-1};  // the descriptor channelResolver owns

}  // namespace

std::unique_ptr<Resolver> NewChannelResolver(int channel) {
  return std::make_unique<ChannelResolver>(channel);
}

LookupMessage AnswerRequest(const LookupRequest& request, Resolver& resolver) {
  if (request.kind == kReverseRequest) {
    Result<std::vector<std::string>> names = resolver.LookupAddr(request.addr.ToString());
    std::optional<std::string> name;
    if (names.ok() && !names->empty()) name = std::move(names->front());
    return EncodeReverseAnswer(request.id, request.addr, name);
  }
  Result<std::vector<std::string>> addrs = resolver.LookupHost(request.host);
  if (addrs.ok()) return EncodeForwardAnswer(request.id, *addrs);
  // The reason alone: the tracer words the failure around it again.
  const std::string prefix = LookupError(request.host, "").message;
  const std::string& message = addrs.error().message;
  return EncodeForwardError(
      request.id, message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message);
}

void ServeLookups(int channel, Resolver& resolver, int threads) {
  const auto serve = [channel, &resolver] {
    std::vector<uint8_t> buf(kMaxLookupMessageBytes + 1);
    for (;;) {
      const ssize_t n = receiveOne(channel, buf.data());
      if (n <= 0) std::_Exit(0);  // the tracer has ended: so does the helper
      const std::optional<LookupRequest> request =
          DecodeRequest(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      if (request && !sendOne(channel, AnswerRequest(*request, resolver))) std::_Exit(0);
    }
  };
  int started = 0;
  for (int i = 0; i < threads; ++i) {
    try {
      std::thread(serve).detach();
      ++started;
    } catch (const std::system_error&) {
      break;  // fewer threads serve, more slowly
    }
  }
  if (started == 0) serve();
  // Only the tracer's shutting its side wakes this thread: no wake-up while the helper idles.
  for (;;) {
    pollfd end{channel, POLLRDHUP, 0};
    if (poll(&end, 1, -1) == 1 && (end.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      std::_Exit(0);
    }
  }
}

void EndChannel(Duration wait) {
  const int fd = channelFd.load(std::memory_order_acquire);
  if (fd < 0) return;
  (void)shutdown(fd, SHUT_WR);
  // The helper's side closes as it ends; answers still queued leave POLLIN set meanwhile.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd end{fd, 0, 0};
    if (poll(&end, 1, static_cast<int>(left.count())) != 0 && (end.revents & POLLHUP) != 0) return;
  }
}

void SendLookupsOver(int channel) {
  channelFd.store(channel, std::memory_order_release);
  // Leaked on purpose, as the system's resolver is: lookups may run while the process ends.
  channelResolver.store(NewChannelResolver(channel).release(), std::memory_order_release);
}

Resolver* ChannelResolverInUse() { return channelResolver.load(std::memory_order_acquire); }

}  // namespace pathgauge

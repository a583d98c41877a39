// Probes through the ICMP helper API (IcmpSendEcho2), which needs no Administrator rights and
// whose answers the system's firewall lets through. The API sends the Echo Request itself and
// reports each one's outcome once: a count of replies, a status, the answering address and a
// last error. Each probe gets its own event; a waiting thread of the socket's own stamps the
// completion the moment the event is signalled and queues the probe for ReceiveBatch(), which
// rebuilds the ICMP message the network sent. (Not the thread pool's waits: wine's fail an
// assertion when one is unregistered right after its callback ran.)
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/icmp_message.h"
#include "platform/windows/icmp_api.h"
#include "platform/windows/icmp_api_reply.h"
#include "platform/windows/perf_counter.h"
#include "platform/windows/system_error.h"

namespace pathgauge {
namespace {

// The API waits this much longer than the tracer for an answer: the sweeper expires a probe up
// to 250 ms after its timeout, and an answer that beats the sweep still counts.
constexpr int64_t kApiMarginMs = 1000;
constexpr int64_t kDefaultTimeoutMs = 3000;
// Probes in flight at most; beyond it a send fails and the tracer takes the probe back. Bounds
// the waiting threads to 17, and takes every probe lost, one each 3 ms, for 3 s.
constexpr size_t kMaxInFlight = 1024;
constexpr size_t kMaxRequest = 1472;  // what fits an Ethernet frame
// Room for a reply record, the echoed data, the 8 bytes of an ICMP error and the I/O status
// the asynchronous call keeps there.
constexpr size_t kReplyBufferSize = sizeof(ICMP_ECHO_REPLY) + kMaxRequest + 8 + 64;
// A waiting thread with nothing to wait for ends after this long.
constexpr DWORD kWaiterIdleMs = 2000;

Error apiError(const char* what, DWORD code) {
  return MakeError(std::string("icmp api: ") + what + ": " + SystemErrorText(code));
}

class SystemIcmpApi final : public IcmpApi {
 public:
  explicit SystemIcmpApi(HANDLE icmp) : icmp_(icmp) {}
  ~SystemIcmpApi() override { IcmpCloseHandle(icmp_); }
  SystemIcmpApi(const SystemIcmpApi&) = delete;
  SystemIcmpApi& operator=(const SystemIcmpApi&) = delete;

  DWORD SendEcho(HANDLE event, IPAddr to, void* data, WORD size, IP_OPTION_INFORMATION* options,
                 void* reply, DWORD replySize, DWORD timeoutMs, DWORD* lastError) override {
    const DWORD rc = IcmpSendEcho2(icmp_, event, nullptr, nullptr, to, data, size, options, reply,
                                   replySize, timeoutMs);
    *lastError = rc == 0 ? GetLastError() : ERROR_SUCCESS;
    return rc;
  }

  DWORD ParseReplies(void* reply, DWORD replySize, DWORD* lastError) override {
    SetLastError(ERROR_SUCCESS);  // what is left after the call is the call's own
    const DWORD n = IcmpParseReplies(reply, replySize);
    *lastError = GetLastError();
    return n;
  }

 private:
  const HANDLE icmp_;
};

// One Echo Request in flight. Its reply buffer belongs to the API until the event is signalled.
struct Probe {
  HANDLE event = nullptr;  // auto-reset; signalled by the API when the request completes
  Ipv4 dst;
  std::vector<uint8_t> request;  // our Echo Request as the tracer made it, from its type byte
  int64_t doneTicks = 0;         // the performance counter when the completion was seen
  // What the completion means, once read (the API's buffer is parsed once).
  std::optional<CompletionMeaning> meaning;
  ReplyRecord record;
  alignas(8) uint8_t reply[kReplyBufferSize];

  ~Probe() {
    if (event != nullptr) CloseHandle(event);
  }
};

// A thread that waits on the events of up to kPerWaiter probes (and its own wake event, which
// says that its list changed or that it must stop). WaitForMultipleObjects takes 64 handles.
constexpr size_t kPerWaiter = MAXIMUM_WAIT_OBJECTS - 1;

struct Waiter {
  HANDLE wake = nullptr;       // auto-reset
  std::vector<Probe*> probes;  // guarded by the socket's mu_
  bool stop = false;           // guarded by the socket's mu_
  bool ended = false;          // guarded by the socket's mu_: the thread has returned, or will
  std::thread thread;

  ~Waiter() {
    if (thread.joinable()) thread.join();
    if (wake != nullptr) CloseHandle(wake);
  }
};

class IcmpApiSocket final : public IcmpSocket {
 public:
  explicit IcmpApiSocket(std::unique_ptr<IcmpApi> api) : api_(std::move(api)) {}

  ~IcmpApiSocket() override {
    Close();
    // Closing the handle ends the outstanding requests early. A reply buffer may be freed only
    // once the API is done with it: wait for their completions, the API's own timeout at the
    // latest.
    api_.reset();
    std::vector<std::unique_ptr<Waiter>> waiters;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(apiTimeoutMs_.load() + 1000),
                   [this] { return inFlight_ == 0; });
      for (auto& w : waiters_) w->stop = true;
      waiters = std::move(waiters_);
    }
    for (auto& w : waiters) SetEvent(w->wake);
    waiters.clear();  // joins them
    for (Probe* p : completed_) delete p;
    // What never completed is left to the process rather than freed under the API.
  }

  std::optional<uint16_t> KernelIdentifier() const override { return std::nullopt; }

  void ExpectAnswersWithin(Duration timeout) override {
    const int64_t ms =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(timeout, Duration::zero())).count();
    apiTimeoutMs_.store(static_cast<DWORD>(std::min<int64_t>(ms, 0x7ffff000) + kApiMarginMs));
  }

  Result<void> SetTtl(int ttl) override {
    if (ttl < 1 || ttl > 255) return MakeError("icmp api: time-to-live out of range");
    ttl_.store(ttl, std::memory_order_relaxed);
    return Ok();
  }

  Result<void> SendTo(std::span<const uint8_t> msg, Ipv4 dst) override {
    // The API writes its own Echo header; it takes only our data. Our identifier and sequence
    // number are kept here and put back on the answer.
    Result<IcmpMessage> parsed = ParseIcmp(msg);
    if (!parsed.ok() || parsed->type != kIcmpEchoRequest || msg.size() < 8) {
      return MakeError("icmp api: only an Echo Request can be sent");
    }
    if (msg.size() > kMaxRequest) return MakeError("icmp api: Echo Request too long");
    if (closed_.load()) return MakeError("icmp api: socket closed");
    std::vector<std::unique_ptr<Waiter>> ended;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (inFlight_ >= kMaxInFlight) return MakeError("icmp api: too many probes in flight");
      ended = takeEndedWaiters();
    }
    ended.clear();  // joined outside the lock, which their threads took last

    auto probe = std::make_unique<Probe>();
    probe->dst = dst;
    probe->request.assign(msg.begin(), msg.end());
    probe->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (probe->event == nullptr) return apiError("CreateEvent", GetLastError());

    IP_OPTION_INFORMATION opts{};
    opts.Ttl = static_cast<UCHAR>(ttl_.load(std::memory_order_relaxed));
    IPAddr to;
    std::memcpy(&to, dst.octets.data(), sizeof to);  // first octet first, as on the wire
    const std::span<const uint8_t> data = msg.subspan(8);
    DWORD err = ERROR_SUCCESS;
    // Nothing between this reading and the call.
    const int64_t before = ReadPerfCounter();
    const DWORD rc = api_->SendEcho(probe->event, to, const_cast<uint8_t*>(data.data()),
                                    static_cast<WORD>(data.size()), &opts, probe->reply,
                                    sizeof probe->reply, apiTimeoutMs_.load(), &err);
    // With an event the call returns at once, ERROR_IO_PENDING as its last error (or, as the
    // documentation also reads, as its result), and the event is signalled when the answer, or
    // the API's timeout, comes. Any other result is a count of replies already in the buffer. A
    // refusal holds no buffer.
    const bool pending = (rc == 0 && err == ERROR_IO_PENDING) || rc == ERROR_IO_PENDING;
    if (rc == 0 && !pending) return apiError("IcmpSendEcho2", err);

    if (!pending || WaitForSingleObject(probe->event, 0) == WAIT_OBJECT_0) {
      // Done by the time the call returned: a failure of the system's own means that the probe
      // never left, and the tracer takes it back.
      probe->doneTicks = ReadPerfCounter();
      if (meaningOf(*probe).kind == CompletionKind::kLocalFailure) {
        return MakeError("icmp api: the system refused the Echo Request");
      }
      sentAt_ = PerfCounterToSteady(before);
      {
        std::lock_guard<std::mutex> lock(mu_);
        completed_.push_back(probe.release());  // owned by the socket until it is read
      }
      cv_.notify_all();
      return Ok();
    }
    sentAt_ = PerfCounterToSteady(before);

    // Its event stays signalled until a wait takes it, so a completion that comes before the
    // waiter looks is not lost, only stamped a little late.
    HANDLE wake = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      Waiter& w = waiterWithRoom();
      w.probes.push_back(probe.release());  // owned by the socket until its completion is read
      ++inFlight_;
      wake = w.wake;
    }
    SetEvent(wake);
    return Ok();
  }

  std::optional<SteadyTime> SentAt() override { return sentAt_; }

  Result<void> SetReadDeadline(SteadyTime deadline) override {
    std::lock_guard<std::mutex> lock(mu_);
    deadline_ = deadline;
    return Ok();
  }

  Result<size_t> ReceiveBatch(std::span<ReceiveSlot> slots) override {
    for (;;) {
      std::vector<Probe*> done;
      {
        std::unique_lock<std::mutex> lock(mu_);
        const auto ready = [this] { return closed_.load() || !completed_.empty(); };
        if (deadline_ == SteadyTime::max()) {
          cv_.wait(lock, ready);  // no deadline: a time point this far would overflow the wait
        } else {
          cv_.wait_until(lock, deadline_, ready);
        }
        if (closed_.load()) return MakeError("icmp api: socket closed");
        if (completed_.empty()) {
          return Error{"icmp api: read deadline passed", nullptr, true};
        }
        while (!completed_.empty() && done.size() < slots.size()) {
          done.push_back(completed_.front());
          completed_.pop_front();
        }
      }
      size_t n = 0;
      for (Probe* p : done) {
        if (fill(*p, slots[n])) ++n;
        delete p;
      }
      if (n > 0) return n;
      // No answers among them: nothing from the network yet, so wait on.
    }
  }

  void Close() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_.store(true);
    }
    cv_.notify_all();
  }

 private:
  // Waiters whose threads have ended, out of the list; called with mu_ held.
  std::vector<std::unique_ptr<Waiter>> takeEndedWaiters() {
    std::vector<std::unique_ptr<Waiter>> ended;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if ((*it)->ended) {
        ended.push_back(std::move(*it));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
    return ended;
  }

  // A waiter with room for one more probe, started when none has; called with mu_ held.
  Waiter& waiterWithRoom() {
    for (auto& w : waiters_) {
      if (!w->ended && w->probes.size() < kPerWaiter) return *w;
    }
    auto w = std::make_unique<Waiter>();
    w->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    Waiter& ref = *w;
    w->thread = std::thread([this, &ref] { waitLoop(ref); });
    waiters_.push_back(std::move(w));
    return ref;
  }

  // The waiter's thread: stamps each completion the moment its event is seen and hands the
  // probe to ReceiveBatch(). Ends when told to, or once it has had nothing to wait for a while.
  void waitLoop(Waiter& w) {
    std::vector<Probe*> mine;
    std::vector<HANDLE> handles;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (w.stop) return;
        mine = w.probes;
      }
      handles.assign(1, w.wake);
      for (Probe* p : mine) handles.push_back(p->event);
      const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                             FALSE, mine.empty() ? kWaiterIdleMs : INFINITE);
      const int64_t ticks = ReadPerfCounter();
      if (r == WAIT_TIMEOUT) {
        std::lock_guard<std::mutex> lock(mu_);
        if (w.probes.empty()) {  // a sender that gives it one holds mu_, and sees it ended
          w.ended = true;
          return;
        }
        continue;
      }
      if (r == WAIT_FAILED) {
        Sleep(1);  // not expected; never spin
        continue;
      }
      if (r <= WAIT_OBJECT_0 || r >= WAIT_OBJECT_0 + handles.size()) continue;  // the list changed
      Probe* p = mine[r - WAIT_OBJECT_0 - 1];
      p->doneTicks = ticks;
      std::lock_guard<std::mutex> lock(mu_);
      w.probes.erase(std::find(w.probes.begin(), w.probes.end(), p));
      --inFlight_;
      completed_.push_back(p);
      cv_.notify_all();
    }
  }

  const CompletionMeaning& meaningOf(Probe& p) {
    if (!p.meaning) {
      ApiCompletion c;
      c.replies = api_->ParseReplies(p.reply, sizeof p.reply, &c.lastError);
      p.record = ReadReplyRecord(p.reply).value_or(ReplyRecord{});
      c.status = p.record.status;
      c.address = p.record.address;
      p.meaning = MeaningOf(c);
    }
    return *p.meaning;
  }

  // Turns one completion into a received message; false where it is no answer.
  bool fill(Probe& p, ReceiveSlot& slot) {
    const size_t n = RebuildAnswer(meaningOf(p), p.request, p.dst, slot.buf);
    if (n == 0) return false;
    slot.got = Received{n, PeerAddr{PeerAddr::Kind::kIp, p.record.address, 0, {}},
                        PerfCounterToSteady(p.doneTicks), std::nullopt};
    return true;
  }

  std::unique_ptr<IcmpApi> api_;
  std::atomic<DWORD> apiTimeoutMs_{kDefaultTimeoutMs + kApiMarginMs};
  std::atomic<int> ttl_{64};
  std::optional<SteadyTime> sentAt_;  // the sender's alone
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  SteadyTime deadline_ = SteadyTime::max();       // guarded by mu_
  size_t inFlight_ = 0;                           // guarded by mu_: sent, not yet completed
  std::deque<Probe*> completed_;                  // guarded by mu_: completed, not yet read
  std::vector<std::unique_ptr<Waiter>> waiters_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<IcmpApi> NewSystemIcmpApi(HANDLE icmp) {
  return std::make_unique<SystemIcmpApi>(icmp);
}

std::unique_ptr<IcmpSocket> NewIcmpApiSocket(std::unique_ptr<IcmpApi> api) {
  return std::make_unique<IcmpApiSocket>(std::move(api));
}

Result<std::unique_ptr<IcmpSocket>> OpenIcmpSocket() {
  HANDLE icmp = IcmpCreateFile();
  if (icmp == INVALID_HANDLE_VALUE) return apiError("IcmpCreateFile", GetLastError());
  return NewIcmpApiSocket(NewSystemIcmpApi(icmp));
}

}  // namespace pathgauge

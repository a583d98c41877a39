// Probes through the ICMP helper API (IcmpSendEcho2), which needs no Administrator rights and
// whose answers the system's firewall lets through. The API sends the Echo Request itself and
// reports each one's outcome once: a status, the answering address and the echoed data. Each
// probe gets its own event; a waiting thread of the socket's own stamps the completion the moment
// the event is signalled and queues the probe for ReceiveBatch(), which rebuilds the ICMP message
// the network sent. (Not the thread pool's waits: wine's fail an assertion when one is
// unregistered right after its callback ran.)
// Each header needs the ones above it.
// clang-format off
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>
#include <mmsystem.h>
// clang-format on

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
#include "platform/icmp_socket.h"
#include "platform/windows/icmp_api_reply.h"
#include "platform/windows/perf_counter.h"
#include "platform/windows/system_error.h"

namespace pathgauge {
namespace {

// The API gives up on an answer after this long and reports a timeout; the tracer's own timeout
// decides much earlier what counts as lost, so only an answer later than this is missed.
constexpr DWORD kApiTimeoutMs = 10000;
// Probes in flight at most: with every probe lost, one each 3 ms for kApiTimeoutMs. Beyond it a
// send fails and the tracer takes the probe back.
constexpr size_t kMaxInFlight = 4096;
constexpr size_t kMaxRequest = 1472;  // what fits an Ethernet frame
// Room for the reply record, the echoed data, the 8 bytes of an ICMP error and the I/O status
// the asynchronous call keeps there.
constexpr size_t kReplyBufferSize = sizeof(ICMP_ECHO_REPLY) + kMaxRequest + 8 + 64;

Error apiError(const char* what, DWORD code) {
  return MakeError(std::string("icmp api: ") + what + ": " + SystemErrorText(code));
}

// The system's timer ticks every 15.6 ms by default, too coarse for the 3 ms pause between
// probes; 1 ms while the socket lives.
class TimerResolution {
 public:
  TimerResolution() : set_(timeBeginPeriod(1) == TIMERR_NOERROR) {}
  ~TimerResolution() {
    if (set_) timeEndPeriod(1);
  }
  TimerResolution(const TimerResolution&) = delete;
  TimerResolution& operator=(const TimerResolution&) = delete;

 private:
  bool set_;
};

// One Echo Request in flight. Its reply buffer belongs to the API until the event is signalled.
struct Probe {
  HANDLE event = nullptr;  // auto-reset; signalled by the API when the request completes
  Ipv4 dst;
  std::vector<uint8_t> request;  // our Echo Request as the tracer made it, from its type byte
  int64_t doneTicks = 0;         // the performance counter when the completion was seen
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
  std::thread thread;
};

class IcmpApiSocket final : public IcmpSocket {
 public:
  explicit IcmpApiSocket(HANDLE icmp) : icmp_(icmp) {}

  ~IcmpApiSocket() override {
    Close();
    IcmpCloseHandle(icmp_);
    // A reply buffer may be freed only once the API is done with it: wait for the outstanding
    // completions (a closed handle ends them early, the API's own timeout at the latest).
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(kApiTimeoutMs + 1000),
                   [this] { return inFlight_ == 0; });
      for (auto& w : waiters_) w->stop = true;
    }
    for (auto& w : waiters_) {
      SetEvent(w->wake);
      w->thread.join();
      CloseHandle(w->wake);
    }
    for (Probe* p : completed_) delete p;
    // What never completed is left to the process rather than freed under the API.
  }

  std::optional<uint16_t> KernelIdentifier() const override { return std::nullopt; }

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
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (inFlight_ >= kMaxInFlight) return MakeError("icmp api: too many probes in flight");
    }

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
    // Nothing between this reading and the call.
    const int64_t before = ReadPerfCounter();
    const DWORD rc = IcmpSendEcho2(
        icmp_, probe->event, nullptr, nullptr, to, const_cast<uint8_t*>(data.data()),
        static_cast<WORD>(data.size()), &opts, probe->reply, sizeof probe->reply, kApiTimeoutMs);
    // With an event the call returns at once and the event is signalled when the answer, or
    // the API's timeout, comes; the I/O manager signals it even for a call that finished at once.
    // So the event alone says when the buffer is ours again.
    const DWORD err = rc == 0 ? GetLastError() : ERROR_SUCCESS;
    if (rc == 0 && err != ERROR_IO_PENDING) return apiError("IcmpSendEcho2", err);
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
      // Only timeouts and local failures: nothing from the network yet, so wait on.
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
  // A waiter with room for one more probe, started when none has; called with mu_ held.
  Waiter& waiterWithRoom() {
    for (auto& w : waiters_) {
      if (w->probes.size() < kPerWaiter) return *w;
    }
    auto w = std::make_unique<Waiter>();
    w->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    Waiter& ref = *w;
    w->thread = std::thread([this, &ref] { waitLoop(ref); });
    waiters_.push_back(std::move(w));
    return ref;
  }

  // The waiter's thread: stamps each completion the moment its event is seen and hands the
  // probe to ReceiveBatch().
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
                                             FALSE, INFINITE);
      const int64_t ticks = ReadPerfCounter();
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

  // Turns one completion into a received message; false where it is none.
  bool fill(Probe& p, ReceiveSlot& slot) {
    const DWORD count = IcmpParseReplies(p.reply, sizeof p.reply);
    const auto* r = reinterpret_cast<const ICMP_ECHO_REPLY*>(p.reply);
    const DWORD status = count > 0 || r->Status != IP_SUCCESS ? r->Status : GetLastError();
    std::span<const uint8_t> echoed;
    if (status == IP_SUCCESS && r->Data != nullptr) {
      const auto* data = static_cast<const uint8_t*>(r->Data);
      const uint8_t* end = p.reply + sizeof p.reply;
      // The data lies inside our buffer; never trust a length that would leave it.
      if (data >= p.reply && data <= end) {
        echoed = std::span<const uint8_t>(data, std::min<size_t>(r->DataSize, end - data));
      }
    }
    const size_t n = RebuildFromApiStatus(status, p.request, p.dst, echoed, slot.buf);
    if (n == 0) return false;
    Ipv4 from;
    std::memcpy(from.octets.data(), &r->Address, 4);
    slot.got = Received{n, PeerAddr{PeerAddr::Kind::kIp, from, 0, {}},
                        PerfCounterToSteady(p.doneTicks), std::nullopt};
    return true;
  }

  const HANDLE icmp_;
  TimerResolution timer_;
  std::atomic<int> ttl_{64};
  std::optional<SteadyTime> sentAt_;  // the sender's alone
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  SteadyTime deadline_ = SteadyTime::max();       // guarded by mu_
  size_t inFlight_ = 0;                           // guarded by mu_: sent, not yet completed
  std::deque<Probe*> completed_;                  // guarded by mu_: completed, not yet read
  std::vector<std::unique_ptr<Waiter>> waiters_;  // guarded by mu_; only ever grows
};

}  // namespace

Result<std::unique_ptr<IcmpSocket>> OpenIcmpSocket() {
  HANDLE icmp = IcmpCreateFile();
  if (icmp == INVALID_HANDLE_VALUE) return apiError("IcmpCreateFile", GetLastError());
  return std::unique_ptr<IcmpSocket>(std::make_unique<IcmpApiSocket>(icmp));
}

}  // namespace pathgauge

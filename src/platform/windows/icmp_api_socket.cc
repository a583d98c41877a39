// Probes through the ICMP helper API (IcmpSendEcho2), which needs no Administrator rights and
// whose answers the system's firewall lets through. The API writes the Echo Request itself, with
// an identifier of its own, and reports each one's outcome once: a count of replies, a status,
// the answering address and a last error. So settings.identifier goes unused here, and nothing
// but our own requests' outcomes ever arrives. Each probe gets its own event; a waiting thread of
// the socket's own stamps the completion the moment the event is signalled and queues the probe
// for Read(). (Not the thread pool's waits: wine's fail an assertion when one is unregistered
// right after its callback ran.)
//
// Every stamp is a reading of the performance counter, the send's and the completion's alike:
// the round-trip time is their difference on one exact clock, whatever clock the tracer injects.
// settings.clock only places Read's deadline.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/windows/icmp_api.h"
#include "platform/windows/icmp_api_reply.h"
#include "platform/windows/perf_counter.h"
#include "platform/windows/system_error.h"
#include "util/thread_annotations.h"

namespace pathgauge {
namespace {

// The API waits this much longer than the tracer for an answer: the tracer expires a probe a
// little after its timeout, and an answer that comes before that still counts.
constexpr int64_t kApiMarginMs = 1000;
// Probes in flight at most; beyond it a send fails and the tracer takes the probe back. Bounds
// the waiting threads to 17, and takes every probe lost, one each 3 ms, for 3 s.
constexpr size_t kMaxInFlight = 1024;
constexpr char kProbeData[] = {'p', 'a', 't', 'h', 'g', 'a', 'u', 'g', 'e'};
// Room for a reply record and whatever one Ethernet frame can carry after it (the echoed data,
// an ICMP error's quote, options), and for the I/O status the asynchronous call keeps there: a
// reply too big for its buffer is lost as the system's own failure.
constexpr size_t kReplyBufferSize = sizeof(ICMP_ECHO_REPLY) + 1472 + 8 + 64;
// A waiting thread with nothing to wait for ends after this long.
constexpr DWORD kWaiterIdleMs = 2000;
// A read waits at most this long: as good as forever, and near enough for the wait's arithmetic
// (a deadline of SteadyTime::max() would overflow it).
constexpr Duration kLongestWait = std::chrono::hours(24 * 365);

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

// One Echo Request in flight. Its reply buffer belongs to the API until the event is signalled;
// the probe itself to one thread at a time, handed on under a lock.
struct Probe {
  HANDLE event = nullptr;  // auto-reset; signalled by the API when the request completes
  uint16_t seq = 0;
  int64_t sentTicks = 0;                    // the performance counter right before the call
  int64_t doneTicks = 0;                    // and at the completion, as its waiter sees it
  std::optional<ApiCompletion> completion;  // the API's report, once read
  alignas(8) uint8_t reply[kReplyBufferSize];

  ~Probe() {
    if (event != nullptr) CloseHandle(event);
  }
};

// A thread that waits on the events of up to kPerWaiter probes (and its own wake event, which
// says that its list changed or that it must stop), and hands each completed probe to `done`.
// It ends once it has had nothing to wait for a while. WaitForMultipleObjects takes 64 handles.
class Waiter {
 public:
  static constexpr size_t kPerWaiter = MAXIMUM_WAIT_OBJECTS - 1;

  Waiter(std::function<void(Probe*)> done, Probe* first)
      : done_(std::move(done)),
        wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        probes_{first},
        thread_([this] { run(); }) {}
  ~Waiter() {
    {
      MutexLock lock(mu_);
      stop_ = true;
    }
    SetEvent(wake_);
    thread_.join();
    CloseHandle(wake_);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Takes `p` to wait for; false where this waiter is full or has ended.
  bool Add(Probe* p) PG_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (ended_ || probes_.size() >= kPerWaiter) return false;
      probes_.push_back(p);
    }
    // Its event stays signalled until a wait takes it, so a completion that comes before the
    // thread looks is not lost, only stamped a little late.
    SetEvent(wake_);
    return true;
  }

  bool ended() PG_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return ended_;
  }

 private:
  void run() PG_EXCLUDES(mu_) {
    std::vector<Probe*> mine;
    std::vector<HANDLE> handles;
    for (;;) {
      {
        MutexLock lock(mu_);
        if (stop_) return;
        mine = probes_;
      }
      handles.assign(1, wake_);
      for (Probe* p : mine) handles.push_back(p->event);
      const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                             FALSE, mine.empty() ? kWaiterIdleMs : INFINITE);
      const int64_t ticks = ReadPerfCounter();
      if (r == WAIT_TIMEOUT) {
        MutexLock lock(mu_);
        if (probes_.empty()) {  // a sender that adds one holds mu_, and sees it ended
          ended_ = true;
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
      {
        MutexLock lock(mu_);
        probes_.erase(std::find(probes_.begin(), probes_.end(), p));
      }
      done_(p);
    }
  }

  const std::function<void(Probe*)> done_;
  const HANDLE wake_;                              // auto-reset
  Mutex mu_;                                       // taken after the socket's, never before it
  std::vector<Probe*> probes_ PG_GUARDED_BY(mu_);  // owned by the socket until they complete
  bool stop_ PG_GUARDED_BY(mu_) = false;
  bool ended_ PG_GUARDED_BY(mu_) = false;  // the thread has returned, or will, taking no lock
  std::thread thread_;                     // last: starts once everything it uses exists
};

class IcmpApiSocket final : public ProbeSocket {
 public:
  IcmpApiSocket(std::unique_ptr<IcmpApi> api, const ProbeSocketSettings& settings)
      : api_(std::move(api)),
        clock_(settings.clock != nullptr ? settings.clock : &SystemClock()),
        apiTimeoutMs_(apiTimeoutMs(settings.timeout)) {}

  ~IcmpApiSocket() override {
    Close();
    // Closing the handle ends the outstanding requests early. A reply buffer may be freed only
    // once the API is done with it: wait for their completions, the API's own timeout at the
    // latest.
    api_.reset();
    std::vector<std::unique_ptr<Waiter>> waiters;
    {
      MutexLock lock(mu_);
      const SteadyTime until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(apiTimeoutMs_ + 1000);
      while (inFlight_ > 0) {
        if (cv_.wait_until(mu_, until) == std::cv_status::timeout) break;
      }
      waiters = std::move(waiters_);
    }
    // Joins them outside the lock, which a completion takes. What never completed is left to the
    // process rather than freed under the API.
    waiters.clear();
  }

  Result<void> Send(Ipv4 to, uint16_t seq, int ttl) PG_EXCLUDES(mu_) override {
    if (ttl < 1 || ttl > 255) return MakeError("icmp api: time-to-live out of range");
    {
      MutexLock lock(mu_);
      if (closed_) return MakeError("icmp api: socket closed");
      if (inFlight_ >= kMaxInFlight) return MakeError("icmp api: too many probes in flight");
      // An ended waiter's thread takes no lock of ours on its way out: joined here at once.
      std::erase_if(waiters_, [](const std::unique_ptr<Waiter>& w) { return w->ended(); });
    }
    auto probe = std::make_unique<Probe>();
    probe->seq = seq;
    probe->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (probe->event == nullptr) return apiError("CreateEvent", GetLastError());

    IP_OPTION_INFORMATION opts{};
    opts.Ttl = static_cast<UCHAR>(ttl);
    IPAddr dst;
    std::memcpy(&dst, to.octets.data(), sizeof dst);  // first octet first, as on the wire
    DWORD err = ERROR_SUCCESS;
    // Nothing between this reading and the call.
    probe->sentTicks = ReadPerfCounter();
    const DWORD rc = api_->SendEcho(probe->event, dst, const_cast<char*>(kProbeData),
                                    sizeof kProbeData, &opts, probe->reply, sizeof probe->reply,
                                    apiTimeoutMs_, &err);  // it only reads the data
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
      if (MeaningOf(completionOf(*probe)).kind == CompletionKind::kLocalFailure) {
        return MakeError("icmp api: the system refused the Echo Request");
      }
      {
        MutexLock lock(mu_);
        completed_.push_back(std::move(probe));
      }
      cv_.notify_all();
      return Ok();
    }
    MutexLock lock(mu_);
    ++inFlight_;
    Probe* p = probe.release();  // the socket's until its completion is read
    for (const std::unique_ptr<Waiter>& w : waiters_) {
      if (w->Add(p)) return Ok();
    }
    waiters_.push_back(std::make_unique<Waiter>([this](Probe* done) { completed(done); }, p));
    return Ok();
  }

  Result<size_t> Read(std::span<Answer> out, SteadyTime deadline, Duration gather)
      PG_EXCLUDES(mu_) override {
    if (out.empty()) return size_t{0};
    size_t n = 0;
    SteadyTime until = onSystemClock(deadline);
    while (n < out.size()) {
      std::vector<std::unique_ptr<Probe>> done;
      {
        MutexLock lock(mu_);
        while (!closed_ && completed_.empty() && !cut_) {
          if (cv_.wait_until(mu_, until) == std::cv_status::timeout) break;
        }
        if (closed_ && n == 0) return MakeError("icmp api: socket closed");
        if (closed_ || completed_.empty()) break;
        // A cut gathering still takes what has completed by now.
        while (!completed_.empty() && done.size() < out.size() - n) {
          done.push_back(std::move(completed_.front()));
          completed_.pop_front();
        }
      }
      const bool first = n == 0;
      for (const std::unique_ptr<Probe>& p : done) {
        if (std::optional<Answer> a = answerOf(*p)) out[n++] = *a;
      }
      // The others' completions are stamped as they come: waiting for them costs them nothing.
      if (first && n > 0) {
        until = std::chrono::steady_clock::now() + gather;
        if (gather > Duration::zero()) {
          MutexLock lock(mu_);
          gathering_ = true;
        }
      }
    }
    if (n == 0) return Error{"icmp api: read deadline passed", nullptr, true};
    {
      MutexLock lock(mu_);
      gathering_ = false;
      cut_ = false;
    }
    return n;
  }

  bool EndGather() PG_EXCLUDES(mu_) override {
    {
      MutexLock lock(mu_);
      if (!gathering_ || cut_) return false;
      cut_ = true;
    }
    cv_.notify_all();
    return true;
  }

  void Close() PG_EXCLUDES(mu_) override {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  static DWORD apiTimeoutMs(Duration timeout) {
    const int64_t ms =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(timeout, Duration::zero())).count();
    return static_cast<DWORD>(std::min<int64_t>(ms, 0x7ffff000) + kApiMarginMs);
  }

  // A deadline on the tracer's clock as an instant of the system's steady clock, which the
  // waits read.
  SteadyTime onSystemClock(SteadyTime deadline) const {
    const Duration left = std::clamp(deadline - clock_->Now(), Duration::zero(), kLongestWait);
    return std::chrono::steady_clock::now() + left;
  }

  // A waiter's thread hands over a probe the moment it completes.
  void completed(Probe* p) PG_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      --inFlight_;
      completed_.emplace_back(p);
    }
    cv_.notify_all();
  }

  // The API's report on a completed probe, read by the one thread that has the probe, and only
  // once: IcmpParseReplies may clear the count it gives (wine's does).
  const ApiCompletion& completionOf(Probe& p) {
    if (!p.completion) {
      ApiCompletion& c = p.completion.emplace();
      c.replies = api_->ParseReplies(p.reply, sizeof p.reply, &c.lastError);
      const ReplyRecord record = ReadReplyRecord(p.reply).value_or(ReplyRecord{});
      c.status = record.status;
      c.address = record.address;
    }
    return *p.completion;
  }

  std::optional<Answer> answerOf(Probe& p) {
    const ApiCompletion& c = completionOf(p);
    const CompletionMeaning m = MeaningOf(c);
    if (m.kind != CompletionKind::kAnswer) return std::nullopt;
    const Duration rtt = PerfCounterToSteady(p.doneTicks) - PerfCounterToSteady(p.sentTicks);
    return Answer{p.seq, m.answer, c.address, rtt};
  }

  std::unique_ptr<IcmpApi> api_;
  const Clock* const clock_;
  const DWORD apiTimeoutMs_;
  Mutex mu_;
  std::condition_variable_any cv_;  // a completion or Close wakes the reader
  bool closed_ PG_GUARDED_BY(mu_) = false;
  // From a read's first answers, where it waits for others, until it returns them; and whether
  // EndGather cut that wait.
  bool gathering_ PG_GUARDED_BY(mu_) = false;
  bool cut_ PG_GUARDED_BY(mu_) = false;
  size_t inFlight_ PG_GUARDED_BY(mu_) = 0;                           // sent, not yet completed
  std::deque<std::unique_ptr<Probe>> completed_ PG_GUARDED_BY(mu_);  // completed, not yet read
  std::vector<std::unique_ptr<Waiter>> waiters_ PG_GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<IcmpApi> NewSystemIcmpApi(HANDLE icmp) {
  return std::make_unique<SystemIcmpApi>(icmp);
}

std::unique_ptr<ProbeSocket> NewIcmpApiSocket(std::unique_ptr<IcmpApi> api,
                                              const ProbeSocketSettings& settings) {
  return std::make_unique<IcmpApiSocket>(std::move(api), settings);
}

Result<std::unique_ptr<ProbeSocket>> OpenProbeSocket(const ProbeSocketSettings& settings) {
  HANDLE icmp = IcmpCreateFile();
  if (icmp == INVALID_HANDLE_VALUE) return apiError("IcmpCreateFile", GetLastError());
  return NewIcmpApiSocket(NewSystemIcmpApi(icmp), settings);
}

}  // namespace pathgauge

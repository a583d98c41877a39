// The probe engine: resolves the target, owns the ICMP socket, sends probes in rounds, matches
// replies to probes and expires unanswered ones. Three threads work on it while it runs: the
// receiver, the prober and the sweeper.
//
// Which thread of the program wakes when, and why. The counts are the floor at the defaults
// (3 hops, all answered, a round a second, 3 s timeout), per second:
//   pathgauge  the main thread: waits only for SIGINT or SIGTERM, then stops.           0
//   pg-screen  draws each frame (every 200 ms), and sweeps on the same timer at the 250 ms
//              ticks that can expire a probe (none while every probe is answered in time;
//              with an unanswered hop about one a second, often at a frame's instant).     5
//   pg-sweep   stands in for the screen while a frame's write is held up by a full output
//              (then 4 a second); otherwise asleep.                                        0
//   pg-probe   after each probe for the 3 ms pause, and once for the wait between rounds.  4
//   pg-recv    for the first answer of a round, and once the round is sent for the others;
//              between reads it gathers (GatherWait) while answers are awaited, and a quiet
//              socket wakes it only at the 10 s read deadline.                            2
//   pg-lookup  one short-lived thread per first responder of a hop, for its reverse lookup;
//              on Linux it waits for the lookup helper's answer, under its starter's name.
//   pg-resolve the lookup helper's threads (Linux), in a process of their own: 4 wake
//              only for a request, 1 only for the end of the channel.                      0
// With no frames to draw (a tracer started with SweepTimer::kOwn) the sweeper keeps its own
// timer: 4 a second.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hop/hop.h"
#include "platform/alarm.h"
#include "platform/icmp_socket.h"
#include "platform/ipv4.h"
#include "platform/privileges.h"
#include "platform/process.h"
#include "platform/resolver.h"
#include "tracer/gather_gate.h"
#include "tracer/send_instants.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/stop_signal.h"
#include "util/thread_annotations.h"
#include "util/ticker.h"

namespace pathgauge {

// One probe that awaits its answer.
struct Pending {
  int64_t ttl = 0;   // the time-to-live it was sent with, from 1
  SteadyTime filed;  // read when the entry was filed, before the probe left; ages count from it
  WallCheck clocks;  // the look at the wall clock made right before the filing
  // The kernel's transmit stamp, on the wall clock, once a reader has taken it; 0: none.
  int64_t sentWallNs = 0;
};

// How an answer was read: the instants its round-trip time may be taken from.
struct Arrival {
  SteadyTime now;  // the steady clock, read right after the read
  // The kernel's receive stamp on the wall clock, or on the steady clock (a socket that gives
  // one), where the socket has either.
  std::optional<int64_t> wallNs;
  std::optional<SteadyTime> steady;
  WallCheck clocks;  // the look at the wall clock right after the read
  // The read came after the reader gathered: `now` may lie far behind the answer's arrival.
  bool gathered = false;
};

// Answers whose own stamps could not time them, as tests and benchmarks see them.
struct TimingFallbacks {
  int64_t byReading = 0;  // timed by the reading right after a read that did not gather
  int64_t untimed = 0;    // counted as received without a time
};

// The tracer's seams. Production uses the defaults; tests pass fakes.
struct TracerDeps {
  std::function<Result<std::unique_ptr<IcmpSocket>>()> openSocket = OpenIcmpSocket;
  Resolver* resolver = &SystemResolver();
  const Clock* clock = &SystemClock();
  std::function<int64_t()> processId = ProcessId;
  // Called once the socket is open (or has failed to open) and before the target's lookup and
  // any thread; its failure fails NewTracer.
  std::function<Result<void>()> dropPrivileges = DropPrivileges;
  // The sweeper's alarm, made by Start with SweepTimer::kCaller.
  std::function<std::unique_ptr<Alarm>()> makeAlarm = MakeAlarm;
};

inline constexpr Duration kPacing = std::chrono::milliseconds(3);  // between probes
// The receive deadline: only should Close not end a read in progress would it hide the stop signal
// this long; Close ends it at once on every system, so the deadline rarely wakes a quiet socket.
// Far from the default interval: a deadline that falls due as the next round's first answer comes
// would wake the receiver once a round for nothing.
inline constexpr Duration kReadWait = std::chrono::seconds(10);
inline constexpr Duration kSweepPeriod = std::chrono::milliseconds(250);  // timeout sweeps
inline constexpr size_t kReceiveBufferSize = 1500;                        // one read, one message
inline constexpr size_t kReceiveBatch = 32;  // messages one read may take, each its own buffer
// The longest the receiver gathers answers between two reads; see GatherWait.
inline constexpr Duration kGatherWait = std::chrono::milliseconds(50);
// While the prober reads for the receiver between its probes, the receiver waits this
// many gathers from the last read before it reads itself: it wakes only should the prober's
// reads stop coming (a send that waits long for room).
inline constexpr int64_t kHelpedGathers = 4;

// The sender as the hop records it: the address, never a port; 0.0.0.0 for a sender that is no
// IPv4 address, so that its answer still counts.
Ipv4 peerString(const PeerAddr& from);

// How long the receiver waits, once it has read everything queued, before it waits for the next
// answer. Where every message read carried the instant it arrived, answers that come meanwhile
// lose nothing of their time, and gathering them into one read saves a wake-up for each. At
// most kGatherWait, and a sixteenth of the probe timeout, so that an answer which arrives in
// time is read before the sweep that would expire it.
Duration GatherWait(Duration timeout);

class Tracer;

// Opens the socket (raw, else datagram), gives up every right the process holds, then resolves
// `target` and builds the tracer; starts no thread. A resolve error comes before a socket error,
// which Start reports.
Result<std::unique_ptr<Tracer>> NewTracer(const std::string& target, int64_t maxHops,
                                          Duration interval, Duration timeout,
                                          TracerDeps deps = {});

class Tracer {
 public:
  ~Tracer();  // gives the stop signal, then joins the threads
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Who keeps the timer of the sweeps. kOwn: the sweeper thread. kCaller: a thread of the
  // caller's that wakes on a timer anyway (the screen's) calls SweepIfDue at each of its
  // wake-ups and SweepKeeperAway around anything that may hold it up; the sweeper thread sleeps
  // and stands in only while the caller is held up past a due sweep.
  enum class SweepTimer { kOwn, kCaller };
  // Starts the receiver, the prober and the sweeper on the socket NewTracer opened; fails with
  // the reason the socket could not be opened, and then no thread runs.
  Result<void> Start(SweepTimer sweepTimer = SweepTimer::kOwn);
  // Gives the stop signal and closes the socket; returns at once and may be called again.
  void Stop();
  // Waits for the threads to end; call after Stop(). The destructor does the same.
  void Join();
  // Reads what the receiver is gathering, for it, waiting at most `limit` for a read in
  // progress to end; the screen calls it before each frame. False when the limit passed first.
  bool CatchUp(Duration limit) PG_EXCLUDES(mu_);

  // Read by the display; all fixed after construction except maxActive.
  const std::string& target() const { return target_; }
  Ipv4 targetIP() const { return targetIP_; }
  int64_t maxHops() const { return maxHops_; }
  const std::vector<std::shared_ptr<Hop>>& hops() const { return hops_; }
  SteadyTime started() const { return started_; }
  const Clock& clock() const { return *clock_; }
  int64_t icmpId() const { return icmpId_; }
  int64_t MaxActive() const PG_EXCLUDES(mu_);
  size_t PendingCount() const PG_EXCLUDES(mu_);

  // The steps of the three threads. Each thread is a thin loop around them; tests drive them
  // directly on a fake clock and a fake socket.
  int64_t nextSeq() PG_EXCLUDES(mu_);
  void sendProbe(int64_t ttl) PG_EXCLUDES(mu_, sendMu_);
  // One received message, `msg` starting at the ICMP type byte, read at `now` (the clock read
  // after the read returned); `kernelTime`, when plausible, is the instant it really came.
  void handleMessage(std::span<const uint8_t> msg, const PeerAddr& from, SteadyTime now,
                     std::optional<SteadyTime> kernelTime = std::nullopt) PG_EXCLUDES(mu_);
  void handleMessage(std::span<const uint8_t> msg, const PeerAddr& from, const Arrival& at)
      PG_EXCLUDES(mu_);
  void handleReply(int64_t seq, Ipv4 peer, SteadyTime now, bool reached,
                   std::optional<SteadyTime> kernelTime = std::nullopt) PG_EXCLUDES(mu_);
  void handleReply(int64_t seq, Ipv4 peer, const Arrival& at, bool reached) PG_EXCLUDES(mu_);
  // Takes the transmit stamps the socket holds and gives each to its probe; called by whoever
  // reads, after each read and before handling it.
  void applySendStamps() PG_EXCLUDES(mu_);
  TimingFallbacks Fallbacks() const;
  // Expires every probe older than the timeout at the tick instant `tick`.
  void sweep(SteadyTime tick) PG_EXCLUDES(mu_);
  // Sweeps at the tick that has fallen due by `now`, if one has (missed ticks do not pile up:
  // the oldest is swept, the rest dropped); ticks fall due every kSweepPeriod from one period
  // after the first call. Gives the first tick to come that can expire a probe: the caller
  // sleeps through the ticks that would find nothing, and calls again at the latest then.
  SteadyTime SweepIfDue(SteadyTime now) PG_EXCLUDES(mu_, sweepMu_);
  // With SweepTimer::kCaller: the caller is about to do what may hold it up (a write to a full
  // output), or is back. While it is away the sweeper thread keeps the ticks that fall due.
  void SweepKeeperAway(bool away) PG_EXCLUDES(sweepMu_);
  // The prober's rounds; `wait` pauses for a span and tells whether to stop. The probe thread
  // waits on the stop signal; a test passes its own, to see every pause.
  void probeRounds(const std::function<bool(Duration)>& wait) PG_EXCLUDES(mu_, sendMu_);

  // Only for tests that drive the steps without Start(): use this socket.
  void SetSocketForTest(std::unique_ptr<IcmpSocket> conn);
  // Only for tests and benchmarks: file a pending probe as sendProbe would, without sending.
  void FilePendingForTest(int64_t seq, int64_t ttl, SteadyTime sent) PG_EXCLUDES(mu_, sweepMu_);

 private:
  Tracer() = default;
  friend Result<std::unique_ptr<Tracer>> NewTracer(const std::string&, int64_t, Duration, Duration,
                                                   TracerDeps);

  // The next sequence number, as nextSeq gives it.
  int64_t advanceSeq() PG_REQUIRES(mu_);
  // The steps of sendProbe. Files the entry of the next probe, with no send instant yet, and
  // gives its sequence number and the instant of the filing.
  struct Filed {
    int64_t seq = 0;
    SteadyTime at;
  };
  Filed fileEntry(int64_t ttl) PG_EXCLUDES(mu_);
  // Sends the probe with its time-to-live and records its send instant; false when it never left.
  bool transmit(int64_t seq, int64_t ttl, std::span<const uint8_t> msg, SteadyTime filed)
      PG_EXCLUDES(sendMu_);
  // Right after a send that went through: the closer instant the socket tells of it, if any.
  void refineSendInstant(int64_t seq, uint64_t recorded, SteadyTime beforeSend, SteadyTime filed)
      PG_REQUIRES(sendMu_);
  // A probe that never left: its entry and its count on `hop` go again, unless it has expired.
  void takeBack(int64_t seq, Hop& hop) PG_EXCLUDES(mu_);

  void probeLoop();
  void receiveLoop();
  void sweepLoop();
  void standInLoop() PG_EXCLUDES(sweepMu_);
  // SweepIfDue without setting the stand-in's alarm.
  SteadyTime sweepIfDue(SteadyTime now) PG_EXCLUDES(mu_, sweepMu_);
  // Sets the stand-in's alarm for the next useful tick, unless it is set for it already.
  void armStandIn() PG_EXCLUDES(sweepMu_);
  // One look at the queue for the receiver, by a thread that gate_ let read for it; true when the
  // receiver must read on at once (the read was full, or took an answer without its own stamp, or
  // failed).
  bool readForReceiver() PG_EXCLUDES(mu_);
  // One read into readSlots_, by the deadline already set, with the transmit stamps taken after
  // it and what it took handled: how many messages, and whether each carried its own arrival
  // stamp. The caller is the thread that reads (see gate_).
  struct ReadTaken {
    size_t count = 0;
    bool allStamped = true;
  };
  // `gathered`: the read follows a gathering (see Arrival).
  Result<ReadTaken> readAndHandle(bool gathered) PG_EXCLUDES(mu_);
  // The round-trip time of an answer to a probe sent at `sent` (the steady instant) with entry
  // `p`, in nanoseconds; nothing where it cannot be told.
  std::optional<Duration> roundTrip(const Pending& p, SteadyTime sent, const Arrival& at);

  std::string target_;
  Ipv4 targetIP_;
  int64_t maxHops_ = 0;
  Duration interval_{0};
  Duration timeout_{0};
  std::vector<std::shared_ptr<Hop>> hops_;  // element k is the hop of time-to-live k + 1
  std::unique_ptr<IcmpSocket> conn_;        // set by NewTracer before any thread exists
  std::optional<Error> openError_;          // why conn_ is missing; reported by Start
  bool startCalled_ = false;
  // The ICMP identifier that marks our probes: the process number, or on a datagram socket the
  // port the system gave it.
  int64_t icmpId_ = 0;
  const Clock* clock_ = nullptr;

  mutable Mutex mu_;
  int64_t seqCtr_ PG_GUARDED_BY(mu_) = 0;  // last number handed out; 0 before the first
  std::unordered_map<int64_t, Pending> probes_ PG_GUARDED_BY(mu_);  // by seq
  int64_t maxActive_ PG_GUARDED_BY(mu_) = 0;  // rows probed and shown; only ever lowered

  Mutex sendMu_;     // setting the time-to-live and sending are one step
  GatherGate gate_;  // who reads: the receiver, or while it gathers, one thread for it
  // The buffers of one read: kReceiveBatch messages of kReceiveBufferSize bytes each, made by
  // Start. Only the thread that reads (see gate_) touches them.
  std::vector<uint8_t> readStorage_;
  std::vector<ReceiveSlot> readSlots_;

  SendInstants sendInstants_;                        // when each probe left, by sequence number
  std::array<SendStamp, kReceiveBatch> sendStamps_;  // one take; only the thread that reads
  std::atomic<int64_t> timedByReading_{0};
  std::atomic<int64_t> untimed_{0};

  Mutex sweepMu_;
  std::optional<Ticker> sweepTicks_ PG_GUARDED_BY(sweepMu_);  // made by the first SweepIfDue
  // The first tick that can expire a probe, as the last SweepIfDue saw the table.
  SteadyTime nextUseful_ PG_GUARDED_BY(sweepMu_) = SteadyTime::min();
  bool keeperAway_ PG_GUARDED_BY(sweepMu_) = false;
  // The tick the stand-in's alarm is set for; none while it is not set.
  std::optional<SteadyTime> alarmFor_ PG_GUARDED_BY(sweepMu_);
  // Wakes the sweeper when the caller keeps the sweeps' timer and is held up past a tick; null
  // when the sweeper keeps the timer itself.
  std::unique_ptr<Alarm> standInAlarm_;
  std::function<std::unique_ptr<Alarm>()> makeAlarm_;

  StopSignal stop_;
  SteadyTime started_;

  // Declared last: destroyed first, so they join before anything they use goes away.
  std::vector<std::jthread> threads_;
};

}  // namespace pathgauge

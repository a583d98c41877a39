// What both kinds of Linux ICMP socket are made of: the descriptor and its options, the waiter
// that ends waits at Close, the batch read, the send with its time-to-live as control data, and
// the socket both kinds are, which reads and times answers alike.
#pragma once

#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/ipv4.h"
#include "platform/linux/errno_error.h"
#include "platform/linux/stamps.h"
#include "platform/linux/unique_fd.h"
#include "platform/probe_socket.h"
#include "util/clock.h"
#include "util/result.h"

namespace pathgauge {

Ipv4 ToIpv4(const sockaddr_in& sa);
sockaddr_in ToSockaddr(Ipv4 ip, uint16_t port);

// A header for one read into `iov`, with room for control data and, where given, the sender.
msghdr ReadHeader(iovec& iov, std::span<uint8_t> control, void* name = nullptr,
                  socklen_t nameLen = 0);

// Room for a burst: with every message stamped on arrival, one that waits in a long queue
// still gets its true instant, so a large buffer costs no accuracy.
constexpr int kReceiveBufferBytes = 4 << 20;

// An ICMP socket of `type` (SOCK_RAW or SOCK_DGRAM) bound to 0.0.0.0, and for a datagram
// socket to port 0, which lets the kernel choose one.
Result<UniqueFd> BindAny(int type);
// Receive stamps and the large receive buffer, set at the open: the caller may give up its
// privileges right after. No failure is fatal: without stamps an answer is timed by the clock
// read after the read, and a small buffer only costs messages under a flood.
void SetReceiveOptions(int fd);

// A classic BPF program for a raw ICMP socket, which sees each datagram from its IPv4 header on:
// it keeps Echo Replies whose identifier is `id`, and Time Exceeded and Destination Unreachable
// messages whose quoted Echo header carries `id`; it drops everything else in the kernel, before
// it takes room in the receive buffer. A load past the end of the packet drops it too. It keeps
// every message the socket would take for an answer, so it changes where a message is dropped,
// never what is counted.
std::vector<sock_filter> IdentifierFilter(uint16_t id);
// Attaches `program` to the socket `fd` and locks it there, so that it cannot be detached or
// replaced, not even by a process that later gets hold of the socket.
Result<void> AttachFilter(int fd, const std::vector<sock_filter>& program);

inline constexpr size_t kSendControlSize = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(uint32_t));
// The control data of one send into `control` (aligned for a cmsghdr): time-to-live `ttl` where
// above 0, and the id its transmit stamp is to carry (SCM_TS_OPT_ID) where given.
void PutSendControl(msghdr& mh, std::span<uint8_t, kSendControlSize> control, int ttl,
                    std::optional<uint32_t> stampId);

// Where a socket's reader and sender wait: for messages until a deadline, for room to send, and
// in both cases for Close, which must never be kept waiting.
class Waiter {
 public:
  // An eventfd to wake every waiter with, once.
  static Result<Waiter> Open();

  Waiter(Waiter&& other) noexcept
      : wake_(std::move(other.wake_)), cut_(std::move(other.cut_)), closed_(other.closed_.load()) {}

  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // Marks the socket closed and wakes every waiter. True the first time only.
  bool Close();

  // What a wait for messages ended with.
  enum class Woke { kReady, kPendingError, kTimeout, kClosed };
  // Waits once until `fd` is readable or has a pending error (POLLERR, which poll always
  // reports), `deadline` on `clock` passes or Close is called: kReady also when the deadline
  // passed during the wait, so that the reader tries once more; kTimeout when it had passed
  // before and nothing is waiting.
  Result<Woke> WaitReadable(int fd, SteadyTime deadline, const Clock& clock);
  // Waits `d`, or until Close: false when closed.
  bool Sleep(Duration d);
  // The reader's gathering: from BeginGather, once a read has answers, to EndGathering, as it
  // returns them. Gather waits `d` within it, or until Close or CutGather: false when closed.
  void BeginGather() { gathering_.store(true, std::memory_order_release); }
  bool Gather(Duration d);
  void EndGathering();
  // Any thread: ends the gathering under way at once; true when there was one. Writes the
  // eventfd only then.
  bool CutGather();
  // Waits until `fd` can take a datagram (POLLOUT); false once Close has been called. A
  // pending error (POLLERR, which poll reports whether asked or not) is no room: `onError` may
  // clear it and give true, and the wait goes on at once; where it gives false (an error only
  // the reader can clear), the wait pauses a millisecond before it looks again, so as not to
  // spin.
  template <typename OnError>
  bool WaitWritable(int fd, OnError&& onError) {
    for (;;) {
      switch (pollWritable(fd)) {
        case Room::kRoom:
          return true;
        case Room::kClosed:
          return false;
        case Room::kPendingError:
          if (!onError()) Sleep(std::chrono::milliseconds(1));
          break;
      }
    }
  }
  // POLLERR with both queues empty: a pending error whose queue entry was never stored (a full
  // receive buffer). SO_ERROR clears it.
  static void ClearPendingError(int fd);

 private:
  Waiter(UniqueFd wake, UniqueFd cut) : wake_(std::move(wake)), cut_(std::move(cut)) {}
  enum class Room { kRoom, kPendingError, kClosed };
  Room pollWritable(int fd);

  UniqueFd wake_;  // eventfd, written once by Close
  // eventfd, written by the CutGather that takes gathering_ and read by the reader, so that it
  // holds nothing between gatherings.
  UniqueFd cut_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> gathering_{false};  // the reader gathers, and no CutGather has taken it
};

// One recvmmsg from a socket's ordinary queue into buffers of its own, with the sender and the
// kernel's receive stamp of each message. Only the one reader uses it.
class BatchReader {
 public:
  static constexpr size_t kMaxBatch = 64;        // the most messages one read takes
  static constexpr size_t kMessageBytes = 1500;  // a longer message comes cut

  // How many messages one read took, or the errno of a failed read (none waiting is no failure).
  struct Read {
    size_t got = 0;
    int err = 0;
  };
  Read ReadOrdinary(int fd, size_t want);

  std::span<const uint8_t> message(size_t i) const;
  std::optional<Ipv4> from(size_t i) const;  // nothing for a sender that is no IPv4 address
  std::optional<int64_t> stamp(size_t i) const { return stamps_[i]; }

 private:
  static constexpr size_t kControlSize = 128;  // room for the stamp, with plenty to spare
  struct alignas(cmsghdr) Control : std::array<uint8_t, kControlSize> {};

  std::vector<uint8_t> bufs_ = std::vector<uint8_t>(kMaxBatch * kMessageBytes);
  std::vector<mmsghdr> msgs_ = std::vector<mmsghdr>(kMaxBatch);
  std::vector<iovec> iov_ = std::vector<iovec>(kMaxBatch);
  std::vector<sockaddr_storage> names_ = std::vector<sockaddr_storage>(kMaxBatch);
  std::vector<Control> control_ = std::vector<Control>(kMaxBatch);
  std::vector<std::optional<int64_t>> stamps_ = std::vector<std::optional<int64_t>>(kMaxBatch);
};

// What both kinds hold and do alike: sends, the read loop and the timing of answers. A kind
// reads one batch its own way.
class LinuxProbeSocket : public ProbeSocket {
 public:
  struct Parts {
    UniqueFd fd;
    Waiter waiter;
    TransmitStamper stamper;          // valid: the raw kind sends through it
    std::optional<StampKey> sendKey;  // how transmit stamps name sends; nothing: none come
    uint16_t identifier = 0;          // in our Echo Requests, as they go out
    int icmpTries = 1;                // see Send
    const Clock* clock = nullptr;
  };
  explicit LinuxProbeSocket(Parts parts);

  Result<void> Send(Ipv4 to, uint16_t seq, int ttl) override;
  Result<size_t> Read(std::span<Answer> out, SteadyTime deadline, Duration gather) override;
  bool EndGather() override { return waiter_.CutGather(); }
  void Close() override;

 protected:
  // One read of what is waiting, without waiting: the answers among it into `out` and each one's
  // receive stamp into `arrived` (as long as `out`); how many messages it read, answers or not,
  // and how many were answers.
  struct Batch {
    size_t messages = 0;
    size_t answers = 0;
    bool allStamped = true;  // each answer carries the kernel's stamp of its arrival
  };
  virtual Result<Batch> readBatch(std::span<Answer> out,
                                  std::span<std::optional<int64_t>> arrived) = 0;
  // Keeps the answers among the first `n` messages of reader_'s last read, after `b.answers`;
  // `ipHeader`: each begins with its IPv4 header.
  void keepAnswers(size_t n, bool ipHeader, std::span<Answer> out,
                   std::span<std::optional<int64_t>> arrived, Batch& b) const;

  std::optional<StampKey> sendKey() const { return sendKey_; }
  // A transmit stamp a kind's own read came upon.
  void stamp(const TransmitStamp& st) { records_.Stamp(st); }

  const UniqueFd fd_;
  Waiter waiter_;
  BatchReader reader_;  // only the reader touches it
  const uint16_t id_;

 private:
  // One batch, timed: the reading after it, the transmit stamps taken, each answer's time.
  Result<Batch> take(std::span<Answer> out, bool gathered);

  TransmitStamper stamper_;
  const std::optional<StampKey> sendKey_;
  const int icmpTries_;
  const Clock& clock_;
  WallClockWatch watch_;  // any thread
  SendRecords records_;
  bool emptied_ = false;  // the last read emptied the queue; only the reader touches this
};

enum class SocketKind {
  kRaw,       // SOCK_RAW: needs CAP_NET_RAW; sees every ICMP message the host receives
  kDatagram,  // SOCK_DGRAM: needs the group in net.ipv4.ping_group_range; sees only its own
};
// One kind, where OpenProbeSocket picks the first that works; `key` (tests of either way) how
// transmit stamps name their sends, by default the best the kernel has.
Result<std::unique_ptr<ProbeSocket>> OpenRawSocket(const ProbeSocketSettings& settings,
                                                   std::optional<StampKey> key = std::nullopt);
Result<std::unique_ptr<ProbeSocket>> OpenDatagramSocket(const ProbeSocketSettings& settings,
                                                        std::optional<StampKey> key = std::nullopt);
Result<std::unique_ptr<ProbeSocket>> OpenSocketOfKind(SocketKind kind,
                                                      const ProbeSocketSettings& settings);

}  // namespace pathgauge

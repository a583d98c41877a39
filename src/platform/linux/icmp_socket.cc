// Linux ICMP sockets of both kinds behind IcmpSocket.
//
// Raw (SOCK_RAW): every ICMP message the host receives arrives here with its IPv4 header in
// front; we strip it. Echo Replies and router errors come through the same ordinary reads.
//
// Datagram (SOCK_DGRAM, "ping socket"): no IPv4 header, and the kernel writes the socket's local
// port into the identifier of every Echo Request and delivers only Echo Replies that carry it.
// Router errors (Time Exceeded, Destination Unreachable) never arrive as ordinary reads: with
// IP_RECVERR set they are queued on the socket's error queue, where recvmsg(MSG_ERRQUEUE) gives
// their type and code, the router's address and our original Echo Request. We rebuild the
// router's message from those, so the caller parses both kinds alike.
//
// Both kinds stamp every message as the kernel takes it in (SO_TIMESTAMPNS), on the ordinary and
// the error queue alike, so a reader that wakes late still learns when the message came. Reads go
// in batches (recvmmsg) into a few MiB of receive buffer, which a flood cannot fill quickly.
//
// A raw socket sends through a second raw socket that receives nothing and asks the kernel for a
// transmit stamp of every message; the sender reads it back itself right after the send. On the
// socket the reader waits on, each stamp would wake the reader once more per probe, which costs
// about a third more CPU per probe. A datagram socket cannot send through another socket (its
// replies find the socket by the identifier it sent with), so it has no transmit stamps.

#include "platform/linux/icmp_socket_kind.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/filter.h>
#include <linux/icmp.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/icmp_message.h"
#include "platform/icmp_socket.h"
#include "platform/ipv4.h"
#include "util/result.h"

namespace pathgauge {
namespace {

// Owns one descriptor and closes it once. Move-only: two owners would close the number twice,
// the second time perhaps under somebody else who got it reused.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r, which may return a static string instead of filling `buf`.
  return strerror_r(err, buf, sizeof buf);
}

Error ErrnoError(const std::string& what, int err) {
  return MakeError(what + ": " + ErrnoText(err));
}

Error ClosedError() { return MakeError("icmp socket: closed"); }

Error TimeoutError() { return Error{"icmp socket: read deadline passed", nullptr, true}; }

// The errnos by which the kernel passes on an ICMP error it received for this socket
// (icmp_err_convert, plus EPROTO for Parameter Problem and EHOSTUNREACH for Time Exceeded). A
// datagram socket with IP_RECVERR records each router error both on the error queue and as the
// pending socket error, and the next send or blocking read on the socket fails with that errno
// once, however well it would have gone. So on these a read goes and drains the error queue, and
// a send is tried once more.
bool IsIcmpErrno(int err) {
  switch (err) {
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EMSGSIZE:
    case EACCES:
    case EOPNOTSUPP:
    case ENONET:
      return true;
    default:
      return false;
  }
}

Ipv4 ToIpv4(const sockaddr_in& sa) {
  Ipv4 ip;
  std::memcpy(ip.octets.data(), &sa.sin_addr.s_addr, 4);  // already first octet first
  return ip;
}

sockaddr_in ToSockaddr(Ipv4 ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr.s_addr, ip.octets.data(), 4);
  return sa;
}

PeerAddr PeerOf(const sockaddr_storage& ss, socklen_t len, PeerAddr::Kind inetKind) {
  PeerAddr p;
  if (ss.ss_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in sa;
    std::memcpy(&sa, &ss, sizeof sa);
    p.kind = inetKind;
    p.ip = ToIpv4(sa);
    p.port = ntohs(sa.sin_port);
    return p;
  }
  p.kind = PeerAddr::Kind::kOther;
  p.text = "address family " + std::to_string(ss.ss_family);
  return p;
}

// A header for one read into `iov`, with room for control data and, where given, the sender.
msghdr ReadHeader(iovec& iov, std::span<uint8_t> control, void* name = nullptr,
                  socklen_t nameLen = 0) {
  msghdr mh{};
  mh.msg_name = name;
  mh.msg_namelen = nameLen;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control.data();
  mh.msg_controllen = control.size();
  return mh;
}

int64_t Nanoseconds(const timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<int64_t>(ts.tv_nsec);
}

// The kernel's software stamp among a message's control data: wall-clock nanoseconds, or
// nothing. A receive stamp comes as SCM_TIMESTAMPNS, a transmit stamp as the first of the three
// of SCM_TIMESTAMPING.
std::optional<int64_t> WallStamp(const msghdr& mh) {
  for (const cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&mh), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type != SCM_TIMESTAMPNS && c->cmsg_type != SCM_TIMESTAMPING) continue;
    if (c->cmsg_len < CMSG_LEN(sizeof(timespec))) continue;
    timespec ts;
    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
    const int64_t ns = Nanoseconds(ts);
    if (ns > 0) return ns;  // zero: the kernel had no stamp to give
  }
  return std::nullopt;
}

// The steady and the wall clock read back to back, right after a read: a wall-clock stamp then
// lies as far before the steady reading as it lies before the wall-clock one.
class ClockPair {
 public:
  static ClockPair Now() {
    timespec steady{}, wall{};
    clock_gettime(CLOCK_MONOTONIC, &steady);  // the clock behind std::chrono::steady_clock
    clock_gettime(CLOCK_REALTIME, &wall);
    return ClockPair(Nanoseconds(steady), Nanoseconds(wall));
  }
  SteadyTime ToSteady(int64_t wallNs) const {
    return SteadyTime(Duration(steadyNs_ - (wallNs_ - wallNs)));
  }

 private:
  ClockPair(int64_t steadyNs, int64_t wallNs) : steadyNs_(steadyNs), wallNs_(wallNs) {}
  int64_t steadyNs_;
  int64_t wallNs_;
};

// A classic BPF program for a raw ICMP socket, which sees each datagram from its IPv4 header on:
// it keeps Echo Replies whose identifier is `id`, and Time Exceeded and Destination Unreachable
// messages whose quoted Echo header carries `id`; it drops everything else in the kernel, before
// it takes room in the receive buffer. A load past the end of the packet drops it too. It keeps
// every message the tracer would accept (those need at least the bytes it reads), so it changes
// what is dropped where, never what is counted.
std::vector<sock_filter> IdentifierFilter(uint16_t id) {
  constexpr uint32_t kKeep = 0xFFFFFFFF;  // the whole packet
  return {
      /* 0 */ BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),  // X = IPv4 header length
      /* 1 */ BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),   // A = ICMP type
      /* 2 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2),
      /* 3 */ BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),  // Echo Reply: A = identifier
      /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, id, 9, 10),
      /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 11, 1, 0),
      /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 3, 0, 8),
      /* 7 */ BPF_STMT(BPF_LD | BPF_B | BPF_IND, 8),  // the quoted IPv4 header's first byte
      /* 8 */ BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x0F),
      /* 9 */ BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 2),  // its length
      /* 10 */ BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
      /* 11 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),         // X = both header lengths
      /* 12 */ BPF_STMT(BPF_LD | BPF_H | BPF_IND, 12),  // after the error header: quoted id
      /* 13 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, id, 0, 1),
      /* 14 */ BPF_STMT(BPF_RET | BPF_K, kKeep),
      /* 15 */ BPF_STMT(BPF_RET | BPF_K, 0),
  };
}

class LinuxIcmpSocket final : public IcmpSocket {
 public:
  LinuxIcmpSocket(IcmpSocketKind kind, UniqueFd fd, UniqueFd wake, std::optional<uint16_t> ident,
                  UniqueFd stampedOut)
      : kind_(kind),
        fd_(std::move(fd)),
        wake_(std::move(wake)),
        ident_(ident),
        out_(std::move(stampedOut)) {}

  std::optional<uint16_t> KernelIdentifier() const override { return ident_; }

  Result<void> KeepOnlyIdentifier(uint16_t id) override {
    // A datagram socket only ever sees answers to its own port already.
    if (kind_ != IcmpSocketKind::kRaw) return Ok();
    const std::vector<sock_filter> program = IdentifierFilter(id);
    const sock_fprog prog{static_cast<unsigned short>(program.size()),
                          const_cast<sock_filter*>(program.data())};
    if (setsockopt(fd_.get(), SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
      return ErrnoError("setsockopt SO_ATTACH_FILTER", errno);
    }
    // Locked before the rights go: no one who gets hold of the socket can widen what it reads.
    const int on = 1;
    if (setsockopt(fd_.get(), SOL_SOCKET, SO_LOCK_FILTER, &on, sizeof on) != 0) {
      return ErrnoError("setsockopt SO_LOCK_FILTER", errno);
    }
    return Ok();
  }

  Result<void> SetTtl(int ttl) override {
    if (setsockopt(sendFd(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
      return ErrnoError("setsockopt IP_TTL", errno);
    }
    return Ok();
  }

  Result<void> SendTo(std::span<const uint8_t> msg, Ipv4 dst) override {
    const sockaddr_in sa = ToSockaddr(dst, 0);
    // Only a datagram socket carries pending ICMP errors into sendto (see IsIcmpErrno); there
    // the first such failure was not ours, and only a second one is reported.
    int tries = kind_ == IcmpSocketKind::kDatagram ? 2 : 1;
    sentAt_.reset();
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return ClosedError();
      const ssize_t n = sendto(sendFd(), msg.data(), msg.size(), MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
      if (n >= 0) {
        if (out_.valid()) sentAt_ = takeSendStamp(msg);
        return Ok();
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // Send buffer full: wait for room, or for Close, which must not be kept waiting.
        if (!waitWritable()) return ClosedError();
        continue;
      }
      if (IsIcmpErrno(err) && --tries > 0) continue;
      return ErrnoError("sendto " + dst.ToString(), err);
    }
  }

  std::optional<SteadyTime> SentAt() override { return sentAt_; }

  Result<void> SetReadDeadline(SteadyTime deadline) override {
    deadlineNs_.store(deadline.time_since_epoch().count(), std::memory_order_release);
    return Ok();
  }

  Result<size_t> ReceiveBatch(std::span<ReceiveSlot> slots) override {
    if (slots.empty()) return size_t{0};
    slots = slots.first(std::min(slots.size(), kMaxBatch));
    bool sawPollErr = false;
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return ClosedError();
      // Try without blocking first: the error queue (router errors, datagram kind), then the
      // ordinary queue. Only when both are empty do we wait.
      size_t got = 0;
      if (kind_ == IcmpSocketKind::kDatagram) {
        Result<size_t> errs = readErrorQueue(slots);
        if (!errs.ok()) return errs.error();
        got = *errs;
      }
      if (got < slots.size()) {
        Result<size_t> more = readOrdinary(slots, got);
        if (!more.ok() && got == 0) return more.error();
        if (more.ok()) got += *more;
      }
      if (got > 0) {
        const ClockPair clocks = ClockPair::Now();
        for (size_t i = 0; i < got; ++i) {
          slots[i].got.kernelTime.reset();
          if (stamps_[i]) slots[i].got.kernelTime = clocks.ToSteady(*stamps_[i]);
        }
        return got;
      }
      if (sawPollErr) {
        // POLLERR with both queues empty: a pending error whose queue entry was never stored
        // (a full receive buffer). Left set it would wake every poll at once; SO_ERROR clears it.
        int pending = 0;
        socklen_t len = sizeof pending;
        getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &pending, &len);
        sawPollErr = false;
      }

      const int64_t deadline = deadlineNs_.load(std::memory_order_acquire);
      timespec ts{};
      timespec* timeout = nullptr;  // no deadline set: wait until something arrives or Close
      if (deadline != kNoDeadline) {
        const int64_t left = deadline - SystemClock().Now().time_since_epoch().count();
        if (left <= 0) return TimeoutError();
        ts.tv_sec = static_cast<time_t>(left / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(left % 1'000'000'000);
        timeout = &ts;
      }
      // POLLERR (a queued router error) is always reported; the next turn drains it.
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (ppoll(fds, 2, timeout, nullptr) < 0) {
        if (errno != EINTR) return ErrnoError("poll icmp socket", errno);
        continue;
      }
      sawPollErr = (fds[0].revents & POLLERR) != 0;
    }
  }

  void Close() override {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    // The descriptor stays open until the destructor: closing it here could hand its number to
    // a new descriptor under a thread still inside Receive or SendTo. The eventfd wakes a waiting
    // Receive; shutdown makes the socket itself readable (0 bytes), a second wake-up.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(wake_.get(), &one, sizeof one);
    shutdown(fd_.get(), SHUT_RDWR);
    if (out_.valid()) shutdown(out_.get(), SHUT_RDWR);
  }

 private:
  static constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();
  // The router quotes at most 576 bytes in all; our Echo Request is far shorter.
  static constexpr size_t kMaxOriginal = 576;
  // The most messages one batch read takes.
  static constexpr size_t kMaxBatch = 64;

  int sendFd() const { return out_.valid() ? out_.get() : fd_.get(); }

  // The transmit stamp of `msg`, just sent on out_, or nothing when the kernel has not stamped it
  // yet (a queue in front of the device). Stamps before ours, that came too late for their own
  // probes, are read and dropped. Ours is told by the message itself, which the kernel hands
  // back with its headers in front.
  std::optional<SteadyTime> takeSendStamp(std::span<const uint8_t> msg) {
    std::optional<int64_t> wall;
    for (;;) {
      uint8_t data[256];
      alignas(cmsghdr) uint8_t control[256];
      iovec iov{data, sizeof data};
      msghdr mh = ReadHeader(iov, control);
      const ssize_t n = recvmsg(out_.get(), &mh, MSG_ERRQUEUE | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // none left, or nothing this socket can give
      }
      const uint8_t* begin = data;
      const uint8_t* end = data + std::min(static_cast<size_t>(n), sizeof data);
      if (std::search(begin, end, msg.data(), msg.data() + msg.size()) == end) continue;
      wall = WallStamp(mh);
      break;  // stamps come in the order of the sends: none of a later one can be there yet
    }
    if (!wall) return std::nullopt;
    return ClockPair::Now().ToSteady(*wall);
  }

  // Waits until the socket can take a datagram; false once Close has been called.
  bool waitWritable() {
    pollfd fds[2] = {{sendFd(), POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
    while (!closed_.load(std::memory_order_acquire)) {
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return true;  // let sendto report it
      if (fds[0].revents != 0) return true;
    }
    return false;
  }

  // Messages from the ordinary queue into slots[from...], without waiting: how many were kept,
  // 0 when none was waiting. Their stamps go to stamps_ at the same places.
  Result<size_t> readOrdinary(std::span<ReceiveSlot> slots, size_t from) {
    const size_t want = slots.size() - from;
    for (size_t i = 0; i < want; ++i) {
      ReceiveSlot& slot = slots[from + i];
      iov_[i] = iovec{slot.buf.data(), slot.buf.size()};
      msgs_[i].msg_hdr = ReadHeader(iov_[i], control_[i], &names_[i], sizeof names_[i]);
      msgs_[i].msg_len = 0;
    }
    int n;
    do {
      n = recvmmsg(fd_.get(), msgs_.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return size_t{0};
      // A pending ICMP error reported on the wrong call: its message waits on the error queue.
      if (kind_ == IcmpSocketKind::kDatagram && IsIcmpErrno(err)) return size_t{0};
      return ErrnoError("recvmmsg", err);
    }
    // After shutdown a read returns 0 bytes at once.
    if (closed_.load(std::memory_order_acquire)) return ClosedError();
    size_t kept = from;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      ReceiveSlot& in = slots[from + i];
      // A message longer than its buffer comes cut to the buffer's size.
      const size_t len = std::min(static_cast<size_t>(msgs_[i].msg_len), in.buf.size());
      std::span<const uint8_t> icmp(in.buf.data(), len);
      PeerAddr::Kind peerKind = PeerAddr::Kind::kIpPort;
      if (kind_ == IcmpSocketKind::kRaw) {
        Result<std::span<const uint8_t>> stripped = StripIpv4Header(icmp);
        if (!stripped.ok()) continue;  // not a datagram we can read: dropped
        icmp = *stripped;
        peerKind = PeerAddr::Kind::kIp;
      }
      // Kept messages close up, each in the first free slot, so the batch has no holes.
      ReceiveSlot& out = slots[kept];
      const size_t size = std::min(icmp.size(), out.buf.size());
      std::memmove(out.buf.data(), icmp.data(), size);
      out.got.size = size;
      out.got.from = PeerOf(names_[i], msgs_[i].msg_hdr.msg_namelen, peerKind);
      stamps_[kept] = WallStamp(msgs_[i].msg_hdr);
      ++kept;
    }
    return kept - from;
  }

  // Router errors from the error queue, each rebuilt as the ICMP message the router sent, into
  // the first slots: how many, 0 when the queue holds none. Entries of other origins (local
  // errors) are dropped.
  Result<size_t> readErrorQueue(std::span<ReceiveSlot> slots) {
    size_t got = 0;
    while (got < slots.size()) {
      uint8_t original[kMaxOriginal];
      sockaddr_in dst{};
      alignas(cmsghdr) uint8_t control[512];
      iovec iov{original, sizeof original};
      msghdr mh = ReadHeader(iov, control, &dst, sizeof dst);
      const ssize_t n = recvmsg(fd_.get(), &mh, MSG_ERRQUEUE | MSG_DONTWAIT);
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (got > 0) break;  // keep what we have; the error shows again on the next read
        return ErrnoError("recvmsg MSG_ERRQUEUE", err);
      }
      for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
        if (c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
        sock_extended_err ee;
        std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
        if (ee.ee_origin != SO_EE_ORIGIN_ICMP) continue;

        PeerAddr from;
        from.kind = PeerAddr::Kind::kOther;
        from.text = "unknown";
        // The offender, the router that sent the error, follows the extended error.
        if (c->cmsg_len >= CMSG_LEN(sizeof ee + sizeof(sockaddr_in))) {
          sockaddr_in off;
          std::memcpy(&off, CMSG_DATA(c) + sizeof ee, sizeof off);
          if (off.sin_family == AF_INET) {
            from.kind = PeerAddr::Kind::kIp;
            from.ip = ToIpv4(off);
            from.text.clear();
          }
        }
        // msg_name is where our Echo Request was going.
        std::array<uint8_t, 4> to{};
        if (mh.msg_namelen >= sizeof dst && dst.sin_family == AF_INET) to = ToIpv4(dst).octets;
        const size_t originalLen = std::min(static_cast<size_t>(n), sizeof original);
        ReceiveSlot& out = slots[got];
        out.got.size =
            RebuildIcmpError(ee.ee_type, ee.ee_code, {original, originalLen}, to, out.buf);
        out.got.from = std::move(from);
        stamps_[got] = WallStamp(mh);
        ++got;
        break;
      }
    }
    return got;
  }

  // Scratch for the batch reads, made once with the socket; only the one reader uses it.
  static constexpr size_t kControlSize = 128;  // room for the stamp, with plenty to spare
  std::vector<mmsghdr> msgs_ = std::vector<mmsghdr>(kMaxBatch);
  std::vector<iovec> iov_ = std::vector<iovec>(kMaxBatch);
  std::vector<sockaddr_storage> names_ = std::vector<sockaddr_storage>(kMaxBatch);
  struct alignas(cmsghdr) Control : std::array<uint8_t, kControlSize> {};
  std::vector<Control> control_ = std::vector<Control>(kMaxBatch);
  std::vector<std::optional<int64_t>> stamps_ = std::vector<std::optional<int64_t>>(kMaxBatch);

  const IcmpSocketKind kind_;
  const UniqueFd fd_;
  const UniqueFd wake_;  // eventfd, written once by Close to wake every waiter
  const std::optional<uint16_t> ident_;
  const UniqueFd out_;                // raw kind: sends, with transmit stamps, and receives nothing
  std::optional<SteadyTime> sentAt_;  // of the last send; only the sender touches it
  std::atomic<bool> closed_{false};
  // Steady-clock nanoseconds; written by SetReadDeadline, read by Receive.
  std::atomic<int64_t> deadlineNs_{kNoDeadline};
};

Result<UniqueFd> BindAny(int type) {
  UniqueFd fd(socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!fd.valid()) return ErrnoError("socket", errno);
  const sockaddr_in any = ToSockaddr(Ipv4{}, 0);  // 0.0.0.0, and for a datagram socket port 0
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return ErrnoError("bind", errno);
  }
  return fd;
}

// Room for a burst: with every message stamped on arrival, one that waits in a long queue
// still gets its true instant, so a large buffer costs no accuracy.
constexpr int kReceiveBufferBytes = 4 << 20;

// Every option is set here, at the open: the caller may give up its privileges right after.
// None is needed for the socket to work, so no failure is fatal: without stamps the tracer
// measures from its own clock reading after the read, and a small buffer only costs messages
// under a flood.
void SetReceiveOptions(int fd) {
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  // Beyond net.core.rmem_max only with CAP_NET_ADMIN; without it the kernel caps SO_RCVBUF at
  // that limit, which is as much as we can have.
  const int bytes = kReceiveBufferBytes;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
}

// A raw socket to send through, which asks for a software transmit stamp of every message and
// takes in no ICMP at all (a raw socket would otherwise get a copy of every message the host
// receives); nothing when any of that fails, and the receiving socket sends itself.
UniqueFd OpenStampedSender() {
  UniqueFd fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!fd.valid()) return fd;
  // Every type below 32 is dropped before it is even copied for this socket; the filter drops
  // the rest.
  const icmp_filter types{~uint32_t{0}};
  sock_filter dropAll = BPF_STMT(BPF_RET | BPF_K, 0);
  const sock_fprog prog{1, &dropAll};
  const int stamps = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  const int kOn = 1;
  if (setsockopt(fd.get(), SOL_RAW, ICMP_FILTER, &types, sizeof types) != 0 ||
      setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0 ||
      setsockopt(fd.get(), SOL_SOCKET, SO_LOCK_FILTER, &kOn, sizeof kOn) != 0 ||
      setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPING, &stamps, sizeof stamps) != 0) {
    return UniqueFd();
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<IcmpSocket>> OpenIcmpSocketOfKind(IcmpSocketKind kind) {
  Result<UniqueFd> fd = BindAny(kind == IcmpSocketKind::kRaw ? SOCK_RAW : SOCK_DGRAM);
  if (!fd.ok()) return fd.error();
  SetReceiveOptions(fd->get());
  std::optional<uint16_t> ident;
  if (kind == IcmpSocketKind::kDatagram) {
    // Bound to port 0, the kernel chose a free port; it is the identifier of our requests.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(fd->get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      return ErrnoError("getsockname", errno);
    }
    ident = ntohs(local.sin_port);
    const int on = 1;
    if (setsockopt(fd->get(), SOL_IP, IP_RECVERR, &on, sizeof on) != 0) {
      return ErrnoError("setsockopt IP_RECVERR", errno);
    }
  }
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return ErrnoError("eventfd", errno);
  UniqueFd out = kind == IcmpSocketKind::kRaw ? OpenStampedSender() : UniqueFd();
  return std::unique_ptr<IcmpSocket>(
      new LinuxIcmpSocket(kind, std::move(fd).value(), std::move(wake), ident, std::move(out)));
}

Result<std::unique_ptr<IcmpSocket>> OpenIcmpSocket() {
  // Any failure of the raw kind sends us on to the datagram kind. The ones we expect:
  //   EPERM, EACCES       no CAP_NET_RAW: an ordinary user, the usual case;
  //   EPROTONOSUPPORT,
  //   ESOCKTNOSUPPORT     raw sockets disabled (a sandbox or a seccomp policy);
  //   EADDRNOTAVAIL etc.  the bind, which cannot really fail for 0.0.0.0.
  // Resource errors (EMFILE, ENFILE, ENOBUFS, ENOMEM) would fail the second attempt as well,
  // which then reports them. The datagram kind fails with EACCES when the user's group lies
  // outside net.ipv4.ping_group_range and with EPROTONOSUPPORT on kernels without it; its reason
  // is the one returned, as it is the one an ordinary user can act on.
  Result<std::unique_ptr<IcmpSocket>> raw = OpenIcmpSocketOfKind(IcmpSocketKind::kRaw);
  if (raw.ok()) return raw;
  return OpenIcmpSocketOfKind(IcmpSocketKind::kDatagram);
}

}  // namespace pathgauge

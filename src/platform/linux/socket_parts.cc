#include "platform/linux/socket_parts.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "platform/icmp_message.h"

namespace pathgauge {
namespace {

// The same 9 bytes in every probe: round-trip times come from the send records, not the data.
constexpr std::array<uint8_t, 9> kProbeData = {'p', 'a', 't', 'h', 'g', 'a', 'u', 'g', 'e'};

timespec ToTimespec(Duration d) {
  const int64_t ns = std::max<int64_t>(d.count(), 0);
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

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

msghdr ReadHeader(iovec& iov, std::span<uint8_t> control, void* name, socklen_t nameLen) {
  msghdr mh{};
  mh.msg_name = name;
  mh.msg_namelen = nameLen;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control.data();
  mh.msg_controllen = control.size();
  return mh;
}

Result<UniqueFd> BindAny(int type) {
  UniqueFd fd(socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!fd.valid()) return ErrnoError("socket", errno);
  const sockaddr_in any = ToSockaddr(Ipv4{}, 0);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return ErrnoError("bind", errno);
  }
  return fd;
}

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

Result<void> AttachFilter(int fd, const std::vector<sock_filter>& program) {
  const sock_fprog prog{static_cast<unsigned short>(program.size()),
                        const_cast<sock_filter*>(program.data())};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
    return ErrnoError("setsockopt SO_ATTACH_FILTER", errno);
  }
  // Locked before the rights go: whoever gets hold of the socket cannot widen what it reads.
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &on, sizeof on) != 0) {
    return ErrnoError("setsockopt SO_LOCK_FILTER", errno);
  }
  return Ok();
}

void PutSendControl(msghdr& mh, std::span<uint8_t, kSendControlSize> control, int ttl,
                    std::optional<uint32_t> stampId) {
#ifdef SCM_TS_OPT_ID
  constexpr int kScmTsOptId = SCM_TS_OPT_ID;
#else
  constexpr int kScmTsOptId = 81;  // Linux 6.13's, where the C library's headers are older
#endif
  mh.msg_control = control.data();
  mh.msg_controllen = 0;
  if (ttl <= 0 && !stampId) {
    mh.msg_control = nullptr;
    return;
  }
  mh.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&mh);
  size_t used = 0;
  if (ttl > 0) {
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_TTL;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &ttl, sizeof ttl);
    used += CMSG_SPACE(sizeof(int));
    c = CMSG_NXTHDR(&mh, c);
  }
  if (stampId) {
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = kScmTsOptId;
    c->cmsg_len = CMSG_LEN(sizeof(uint32_t));
    std::memcpy(CMSG_DATA(c), &*stampId, sizeof(uint32_t));
    used += CMSG_SPACE(sizeof(uint32_t));
  }
  mh.msg_controllen = used;
}

Result<Waiter> Waiter::Open() {
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return ErrnoError("eventfd", errno);
  // Blocking: the reader's read of it waits for a CutGather's write that is on its way.
  UniqueFd cut(eventfd(0, EFD_CLOEXEC));
  if (!cut.valid()) return ErrnoError("eventfd", errno);
  return Waiter(std::move(wake), std::move(cut));
}

bool Waiter::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return false;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = write(wake_.get(), &one, sizeof one);
  return true;
}

void Waiter::ClearPendingError(int fd) {
  int pending = 0;
  socklen_t len = sizeof pending;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len);
}

Result<Waiter::Woke> Waiter::WaitReadable(int fd, SteadyTime deadline, const Clock& clock) {
  for (;;) {
    if (Closed()) return Woke::kClosed;
    Duration left = deadline - clock.Now();
    const bool due = left <= Duration::zero();  // then only a look at what is waiting
    const timespec ts = ToTimespec(left);
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (ppoll(fds, 2, &ts, nullptr) < 0) {
      if (errno != EINTR) return ErrnoError("poll icmp socket", errno);
      continue;
    }
    if (fds[1].revents != 0) return Woke::kClosed;
    if ((fds[0].revents & POLLERR) != 0) return Woke::kPendingError;
    if (fds[0].revents == 0 && due) return Woke::kTimeout;
    return Woke::kReady;
  }
}

Waiter::Room Waiter::pollWritable(int fd) {
  for (;;) {
    if (Closed()) return Room::kClosed;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Room::kRoom;  // let the send report it
    }
    if (fds[1].revents != 0) return Room::kClosed;
    // POLLHUP and POLLNVAL as well: the send then fails and tells why.
    if ((fds[0].revents & ~POLLERR) != 0) return Room::kRoom;
    if (fds[0].revents != 0) return Room::kPendingError;
  }
}

bool Waiter::Sleep(Duration d) {
  const timespec ts = ToTimespec(d);
  pollfd wake{wake_.get(), POLLIN, 0};
  while (ppoll(&wake, 1, &ts, nullptr) < 0 && errno == EINTR) {
  }
  return !Closed();
}

bool Waiter::Gather(Duration d) {
  const timespec ts = ToTimespec(d);
  pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {cut_.get(), POLLIN, 0}};
  while (ppoll(fds, 2, &ts, nullptr) < 0 && errno == EINTR) {
  }
  return !Closed();
}

void Waiter::EndGathering() {
  if (gathering_.exchange(false, std::memory_order_acq_rel)) return;
  // A CutGather took it and writes the eventfd, if it has not yet: drained, so that the next
  // gathering is not cut by this one's write.
  uint64_t count = 0;
  while (read(cut_.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

bool Waiter::CutGather() {
  if (!gathering_.exchange(false, std::memory_order_acq_rel)) return false;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = write(cut_.get(), &one, sizeof one);
  return true;
}

BatchReader::Read BatchReader::ReadOrdinary(int fd, size_t want) {
  want = std::min(want, kMaxBatch);
  for (size_t i = 0; i < want; ++i) {
    iov_[i] = iovec{bufs_.data() + i * kMessageBytes, kMessageBytes};
    msgs_[i].msg_hdr = ReadHeader(iov_[i], control_[i], &names_[i], sizeof names_[i]);
    msgs_[i].msg_len = 0;
  }
  int n;
  do {
    n = recvmmsg(fd, msgs_.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return {};
    return Read{0, err};
  }
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) stamps_[i] = WallStamp(msgs_[i].msg_hdr);
  return Read{static_cast<size_t>(n), 0};
}

std::span<const uint8_t> BatchReader::message(size_t i) const {
  return {bufs_.data() + i * kMessageBytes, std::min<size_t>(msgs_[i].msg_len, kMessageBytes)};
}

std::optional<Ipv4> BatchReader::from(size_t i) const {
  if (names_[i].ss_family != AF_INET || msgs_[i].msg_hdr.msg_namelen < sizeof(sockaddr_in)) {
    return std::nullopt;
  }
  sockaddr_in sa;
  std::memcpy(&sa, &names_[i], sizeof sa);
  return ToIpv4(sa);
}

LinuxProbeSocket::LinuxProbeSocket(Parts parts)
    : fd_(std::move(parts.fd)),
      waiter_(std::move(parts.waiter)),
      id_(parts.identifier),
      stamper_(std::move(parts.stamper)),
      sendKey_(parts.sendKey),
      icmpTries_(parts.icmpTries),
      clock_(parts.clock != nullptr ? *parts.clock : SystemClock()) {}

Result<void> LinuxProbeSocket::Send(Ipv4 to, uint16_t seq, int ttl) {
  if (ttl < 1 || ttl > 255) return ErrnoError("time-to-live " + std::to_string(ttl), EINVAL);
  // Before everything the answer is measured by: the look at the read tells whether the wall
  // clock was set since.
  const WallCheck clocks = watch_.Check();
  // An echo type: this cannot fail.
  const std::vector<uint8_t> msg =
      std::move(EncodeEcho(kIcmpEchoRequest, id_, seq, kProbeData)).value();
  sockaddr_in sa = ToSockaddr(to, 0);
  iovec iov{const_cast<uint8_t*>(msg.data()), msg.size()};
  alignas(cmsghdr) uint8_t control[kSendControlSize] = {};
  msghdr mh{};
  mh.msg_name = &sa;
  mh.msg_namelen = sizeof sa;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  // The time-to-live goes with the send itself: one system call, and no other send between.
  PutSendControl(mh, control, ttl,
                 sendKey_ == StampKey::kId ? std::optional<uint32_t>(seq) : std::nullopt);
  const int fd = stamper_.valid() ? stamper_.fd() : fd_.get();
  // A datagram socket passes on pending router errors through sendmsg (see IsIcmpErrno): the
  // first such failure was not this send's, and only a second one is reported.
  int icmpTries = icmpTries_;
  for (;;) {
    if (waiter_.Closed()) return ClosedError();
    // Nothing between this reading and the attempt; written before it, as the answer may be
    // read before the send returns.
    records_.Record(seq, clock_.Now(), clocks);
    if (sendmsg(fd, &mh, MSG_DONTWAIT) >= 0) return Ok();
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Send buffer full: wait for room, or for Close, which must not be kept waiting. Queued
      // stamps would end each wait at once (sends whose stamps were not taken then go without).
      if (!waiter_.WaitWritable(fd, [this] { return stamper_.valid() && stamper_.DropQueued(); })) {
        return ClosedError();
      }
      continue;
    }
    if (IsIcmpErrno(err) && --icmpTries > 0) continue;
    return ErrnoError("sendto " + to.ToString(), err);
  }
}

Result<size_t> LinuxProbeSocket::Read(std::span<Answer> out, SteadyTime deadline, Duration gather) {
  if (out.empty()) return size_t{0};
  // The first answer. After a read that emptied the queue the wait comes first: it returns at
  // once if anything came meanwhile. A pending error that no queue holds is cleared, or it
  // would end every wait at once.
  size_t n = 0;
  bool allStamped = true;
  bool tryFirst = !emptied_;
  bool sawPollErr = false;
  while (n == 0) {
    if (waiter_.Closed()) return ClosedError();
    if (tryFirst) {
      Result<Batch> b = take(out, false);
      if (!b.ok()) return b.error();
      n = b->answers;
      allStamped = b->allStamped;
      if (n > 0) break;
    }
    tryFirst = true;
    if (sawPollErr) {
      Waiter::ClearPendingError(fd_.get());
      sawPollErr = false;
    }
    Result<Waiter::Woke> woke = waiter_.WaitReadable(fd_.get(), deadline, clock_);
    if (!woke.ok()) return woke.error();
    switch (*woke) {
      case Waiter::Woke::kTimeout:
        return TimeoutError();
      case Waiter::Woke::kClosed:
        return ClosedError();
      case Waiter::Woke::kPendingError:
        sawPollErr = true;
        break;
      case Waiter::Woke::kReady:
        break;
    }
  }
  // Where the kernel stamped each answer's arrival, others may join them for a while at no cost
  // to their times; not where the read left more waiting.
  if (!allStamped || !emptied_ || n == out.size() || gather <= Duration::zero()) return n;
  // Until the answers are returned, a cut (EndGather) reports them on their way.
  waiter_.BeginGather();
  if (waiter_.Gather(gather)) {
    while (n < out.size()) {
      Result<Batch> b = take(out.subspan(n), true);
      if (!b.ok()) break;  // shown again by the next read
      n += b->answers;
      if (emptied_) break;
    }
  }
  waiter_.EndGathering();
  return n;
}

Result<LinuxProbeSocket::Batch> LinuxProbeSocket::take(std::span<Answer> out, bool gathered) {
  std::array<std::optional<int64_t>, BatchReader::kMaxBatch> arrived;
  out = out.first(std::min(out.size(), BatchReader::kMaxBatch));
  Result<Batch> b = readBatch(out, arrived);
  // Read once for the whole batch, right after the read: each message's own kernel stamp is
  // what counts, and these readings only tell whether it can be used.
  const SteadyTime now = clock_.Now();
  const WallCheck clocks = watch_.Check();
  // Taken after the read: a probe is stamped before it leaves, so every answer just read finds
  // its probe's stamp among these. Taken after a read that failed too, so none wait for long.
  if (stamper_.valid()) {
    std::array<TransmitStamp, BatchReader::kMaxBatch> stamps;
    for (;;) {
      const size_t k = stamper_.Drain(stamps);
      for (size_t i = 0; i < k; ++i) records_.Stamp(stamps[i]);
      if (k < stamps.size()) break;
    }
  }
  if (!b.ok()) return b;
  emptied_ = b->messages < out.size();
  for (size_t i = 0; i < b->answers; ++i) {
    b->allStamped = b->allStamped && arrived[i].has_value();
    const std::optional<SendRecord> sent = records_.Find(out[i].seq);
    out[i].rtt = sent ? RoundTrip(*sent, Arrival{now, arrived[i], clocks, gathered}) : std::nullopt;
  }
  return b;
}

void LinuxProbeSocket::keepAnswers(size_t n, bool ipHeader, std::span<Answer> out,
                                   std::span<std::optional<int64_t>> arrived, Batch& b) const {
  for (size_t i = 0; i < n && b.answers < out.size(); ++i) {
    std::span<const uint8_t> icmp = reader_.message(i);
    if (ipHeader) {
      Result<std::span<const uint8_t>> stripped = StripIpv4Header(icmp);
      if (!stripped.ok()) continue;
      icmp = *stripped;
    }
    const std::optional<Ipv4> from = reader_.from(i);
    if (!from) continue;
    std::optional<Answer> a = ParseAnswer(icmp, id_, *from);
    if (!a) continue;
    arrived[b.answers] = reader_.stamp(i);
    out[b.answers++] = *a;
  }
}

void LinuxProbeSocket::Close() {
  // The descriptors stay open until the destructor: closing them here could hand their numbers
  // to new descriptors under a thread still inside Read or Send. The waiter wakes a waiting
  // Read; shutdown makes the socket itself readable (0 bytes), a second wake-up.
  if (!waiter_.Close()) return;
  shutdown(fd_.get(), SHUT_RDWR);
  if (stamper_.valid()) shutdown(stamper_.fd(), SHUT_RDWR);
}

}  // namespace pathgauge

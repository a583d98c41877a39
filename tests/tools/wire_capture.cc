// Test tool: times every ICMP Echo Request that leaves one interface and the answer that comes
// back on it, with the kernel's receive timestamps on a packet socket, so the round-trip times of
// a tracer can be checked against the wire rather than against the tracer's own clock.
//
//   pg_wire_capture --dev c0 [--seconds 60] [--max-probes 200000]
//
// Runs until SIGINT or SIGTERM, or until --seconds have passed, then prints, in the order the
// requests left:
//
//   probe TTL ID SEQ SENT RTT TYPE FROM   one per Echo Request; SENT is the wall-clock instant
//                                         (s.ns), RTT in ms or "-" when no answer came, TYPE the
//                                         answer's ICMP type (0, 3 or 11) and FROM its sender
//   ttl TTL REQUESTS ANSWERED MEAN BEST WORST   per time-to-live, round-trip figures in ms
//   capture PACKETS DROPS UNMATCHED DUPLICATES OVERFLOW
//
// DROPS counts packets the kernel could not queue on the capture's socket, OVERFLOW requests not
// recorded because --max-probes was reached: either makes the capture incomplete. An answer is
// matched to the latest request with its identifier and sequence number (from the answer's own
// header, or from the datagram an error quotes); a second answer to one request is a duplicate.
// Once ready it writes "pg_wire_capture: listening on DEV" to standard error.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

std::atomic<bool> stopAsked{false};

void OnSignal(int) { stopAsked.store(true); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Probe {
  uint8_t ttl = 0;
  uint16_t id = 0;
  uint16_t seq = 0;
  int64_t sentNs = 0;
  int64_t rttNs = -1;  // -1 until answered
  int type = -1;
  uint32_t from = 0;  // network byte order
};

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t Key(uint16_t id, uint16_t seq) { return static_cast<uint32_t>(id) << 16 | seq; }

class Capture {
 public:
  explicit Capture(size_t maxProbes) : maxProbes_(maxProbes) {}

  // One IPv4 datagram as the packet socket gave it, network header first.
  void Add(const uint8_t* p, size_t n, bool outgoing, int64_t ns) {
    if (n < 20 || p[0] >> 4 != 4 || p[9] != IPPROTO_ICMP) return;
    const size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
    if (ihl < 20 || n < ihl + 8) return;
    const uint8_t* icmp = p + ihl;
    const size_t len = n - ihl;
    if (outgoing) {
      if (icmp[0] == 8 && icmp[1] == 0) Request(p[8], Get16(icmp + 4), Get16(icmp + 6), ns);
      return;
    }
    uint32_t from;
    std::memcpy(&from, p + 12, 4);
    if (icmp[0] == 0) {
      Answer(Get16(icmp + 4), Get16(icmp + 6), 0, from, ns);
    } else if (icmp[0] == 3 || icmp[0] == 11) {
      // The quoted datagram: its IPv4 header, then at least the first 8 bytes of the probe.
      const uint8_t* q = icmp + 8;
      if (len < 8 + 20 || q[0] >> 4 != 4 || q[9] != IPPROTO_ICMP) return;
      const size_t qihl = static_cast<size_t>(q[0] & 0x0F) * 4;
      if (qihl < 20 || len < 8 + qihl + 8) return;
      const uint8_t* qicmp = q + qihl;
      if (qicmp[0] != 8) return;
      Answer(Get16(qicmp + 4), Get16(qicmp + 6), icmp[0], from, ns);
    }
  }

  void Print(unsigned long long packets, unsigned long long drops) const {
    struct Sum {
      int requests = 0, answered = 0;
      double total = 0, best = 0, worst = 0;
    };
    std::map<int, Sum> perTtl;
    for (const Probe& p : probes_) {
      char from[INET_ADDRSTRLEN] = "-";
      char rtt[32] = "-";
      char type[8] = "-";
      Sum& s = perTtl[p.ttl];
      ++s.requests;
      if (p.rttNs >= 0) {
        const double ms = p.rttNs / 1e6;
        if (s.answered == 0 || ms < s.best) s.best = ms;
        if (s.answered == 0 || ms > s.worst) s.worst = ms;
        s.total += ms;
        ++s.answered;
        std::snprintf(rtt, sizeof rtt, "%.6f", ms);
        std::snprintf(type, sizeof type, "%d", p.type);
        inet_ntop(AF_INET, &p.from, from, sizeof from);
      }
      std::printf("probe %d %u %u %lld.%09lld %s %s %s\n", p.ttl, p.id, p.seq,
                  static_cast<long long>(p.sentNs / 1000000000),
                  static_cast<long long>(p.sentNs % 1000000000), rtt, type, from);
    }
    for (const auto& [ttl, s] : perTtl) {
      if (s.answered == 0) {
        std::printf("ttl %d %d 0 - - -\n", ttl, s.requests);
      } else {
        std::printf("ttl %d %d %d %.6f %.6f %.6f\n", ttl, s.requests, s.answered,
                    s.total / s.answered, s.best, s.worst);
      }
    }
    std::printf("capture %llu %llu %llu %llu %llu\n", packets, drops, unmatched_, duplicates_,
                overflow_);
  }

 private:
  void Request(uint8_t ttl, uint16_t id, uint16_t seq, int64_t ns) {
    if (probes_.size() >= maxProbes_) {
      ++overflow_;
      return;
    }
    latest_[Key(id, seq)] = probes_.size();
    probes_.push_back(Probe{ttl, id, seq, ns});
  }

  void Answer(uint16_t id, uint16_t seq, int type, uint32_t from, int64_t ns) {
    auto it = latest_.find(Key(id, seq));
    if (it == latest_.end()) {
      ++unmatched_;
      return;
    }
    Probe& p = probes_[it->second];
    if (p.rttNs >= 0) {
      ++duplicates_;
      return;
    }
    p.rttNs = std::max<int64_t>(0, ns - p.sentNs);
    p.type = type;
    p.from = from;
  }

  size_t maxProbes_;
  std::vector<Probe> probes_;
  std::unordered_map<uint32_t, size_t> latest_;  // at most 65536 keys
  unsigned long long unmatched_ = 0, duplicates_ = 0, overflow_ = 0;
};

// For the time limit only; the packets' instants are the kernel's wall-clock stamps, whose
// differences are the round-trip times (a step of the wall clock during a run would show).
int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Reads one packet into buf. Returns false when none is queued.
bool ReadOne(int fd, Capture& cap, uint8_t* buf, size_t size) {
  sockaddr_ll from{};
  iovec iov{buf, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) return false;
  int64_t ns = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
  }
  // Without the kernel's stamp the packet's instant is unknown; the read time would be exactly
  // the user-space error this tool exists to expose, so such a packet is not used.
  if (ns < 0) return true;
  if (from.sll_protocol == htons(ETH_P_IP))
    cap.Add(buf, static_cast<size_t>(n), from.sll_pkttype == PACKET_OUTGOING, ns);
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: pg_wire_capture --dev IFACE [--seconds S] [--max-probes N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dev;
  double seconds = 60;
  long long maxProbes = 200000;
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    if (a == "--dev") {
      dev = argv[i + 1];
    } else if (a == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (a == "--max-probes") {
      maxProbes = std::atoll(argv[i + 1]);
    } else {
      return Usage();
    }
  }
  const unsigned ifindex = dev.empty() ? 0 : if_nametoindex(dev.c_str());
  if (ifindex == 0 || seconds <= 0 || maxProbes <= 0) return Usage();

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // ETH_P_ALL: a socket for one protocol is not shown the packets that leave.
  Fd fd(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)));
  if (fd.get() < 0) {
    std::perror("pg_wire_capture: socket");
    return 1;
  }
  // Only IPv4 ICMP reaches the queue: byte 9 of the IPv4 header is the protocol.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 3),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_ICMP, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFF),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  const int on = 1;
  const int rcvbuf = 8 << 20;
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = static_cast<int>(ifindex);
  if (setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0 ||
      setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
      bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("pg_wire_capture: setup");
    return 1;
  }
  // A large queue so a busy machine does not make the capture itself lose packets; drops, if any,
  // are reported.
  if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // Packets that arrived between socket() and bind() came from any interface: drop them.
  uint8_t buf[2048];
  {
    Capture discard(1);
    for (int i = 0; i < 1000000 && ReadOne(fd.get(), discard, buf, sizeof buf); ++i) {
    }
    tpacket_stats st{};
    socklen_t len = sizeof st;
    getsockopt(fd.get(), SOL_PACKET, PACKET_STATISTICS, &st, &len);  // reading resets them
  }
  std::fprintf(stderr, "pg_wire_capture: listening on %s\n", dev.c_str());

  Capture cap(static_cast<size_t>(maxProbes));
  const int64_t end = MonotonicNs() + static_cast<int64_t>(seconds * 1e9);
  unsigned long long packets = 0, drops = 0;
  while (!stopAsked.load() && MonotonicNs() < end) {
    pollfd pfd{fd.get(), POLLIN, 0};
    if (poll(&pfd, 1, 50) < 0 && errno != EINTR) {
      std::perror("pg_wire_capture: poll");
      return 1;
    }
    // Bounded, so a flood cannot keep the loop from seeing the stop or the time limit.
    for (int i = 0; i < 1024 && ReadOne(fd.get(), cap, buf, sizeof buf); ++i) ++packets;
  }
  // Whatever the kernel queued before the stop still belongs to the capture (the queue holds far
  // fewer packets than this bound).
  for (int i = 0; i < 1000000 && ReadOne(fd.get(), cap, buf, sizeof buf); ++i) ++packets;
  tpacket_stats st{};
  socklen_t len = sizeof st;
  if (getsockopt(fd.get(), SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0) drops = st.tp_drops;
  cap.Print(packets, drops);
  return 0;
}

// The floor under PathGauge's whole-process CPU: one thread that does only what its pace needs.
// Each round sends one Echo Request per time-to-live from 1 to the hops in use, 3 ms apart, reads
// at most one answer after each send without waiting, then waits one interval; five times a
// second it formats a frame of the program's size and writes it to standard output. Every wait is
// one clock_nanosleep to the next due instant, so it wakes only when there is work.
//
//   pg_floor_prober [-i ms] [-m hops] [-t ms] <IPv4 target>
//
// A raw ICMP socket when it may open one, else a datagram one. On SIGINT or SIGTERM it prints
// "sent N" on standard error and exits.
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kProbeGap = 3 * kMs;
constexpr int64_t kFramePeriod = 200 * kMs;
constexpr int kHistory = 25;
constexpr int kRing = 8192;  // probes awaiting an answer or their timeout, by sequence number

volatile sig_atomic_t stop = 0;
void onSignal(int) { stop = 1; }

int64_t now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000 + ts.tv_nsec;
}

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16 != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

struct Probe {
  uint16_t seq = 0;
  int ttl = 0;  // 0: answered or expired
  int64_t sent = 0;
};

struct Hop {
  int sent = 0, recv = 0;
  double last = 0, sum = 0, sumSq = 0, best = 0, worst = 0;
  bool lastTimeout = false, reached = false;
  uint32_t addr = 0;              // the first responder, network order
  double history[kHistory] = {};  // round-trip times in ms, -1 for a timeout, oldest first
  int historyLen = 0;

  void push(double v) {
    if (historyLen == kHistory) std::memmove(history, history + 1, sizeof history - sizeof v);
    history[historyLen == kHistory ? kHistory - 1 : historyLen++] = v;
  }
};

struct Floor {
  int fd = -1;
  bool raw = false;
  uint16_t id = 0;
  sockaddr_in dst{};
  const char* target = "";
  int hopsInUse = 0;
  int64_t timeout = 0, started = 0;
  uint16_t nextSeq = 1;
  uint16_t oldestSeq = 1;  // the oldest probe still in the ring
  long sentTotal = 0;
  std::vector<Hop> hops;
  std::vector<Probe> ring = std::vector<Probe>(kRing);

  Probe& at(uint16_t seq) { return ring[seq % kRing]; }

  void send(int ttl) {
    if (static_cast<uint16_t>(nextSeq - oldestSeq) >= kRing - 1) expire(oldestSeq);
    const uint16_t seq = nextSeq;
    nextSeq = static_cast<uint16_t>(seq == 65535 ? 1 : seq + 1);
    uint8_t msg[17] = {8};  // an Echo Request, code 0, with the program's 9 bytes of data
    msg[4] = static_cast<uint8_t>(id >> 8);
    msg[5] = static_cast<uint8_t>(id);
    msg[6] = static_cast<uint8_t>(seq >> 8);
    msg[7] = static_cast<uint8_t>(seq);
    std::memcpy(msg + 8, "pathgauge", 9);  // NOLINT(bugprone-not-null-terminated-result)
    const uint16_t sum = checksum(msg, sizeof msg);
    msg[2] = static_cast<uint8_t>(sum >> 8);
    msg[3] = static_cast<uint8_t>(sum);
    // The time-to-live rides on the send: one system call per probe.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{msg, sizeof msg};
    msghdr mh{};
    mh.msg_name = &dst;
    mh.msg_namelen = sizeof dst;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_TTL;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &ttl, sizeof ttl);
    at(seq) = Probe{seq, ttl, now()};
    if (sendmsg(fd, &mh, 0) < 0) {
      at(seq).ttl = 0;
      return;
    }
    ++hops[ttl - 1].sent;
    ++sentTotal;
  }

  void answer(uint16_t seq, uint32_t from, bool ends) {
    Probe& p = at(seq);
    if (p.ttl == 0 || p.seq != seq) return;  // expired, duplicated or not ours
    const double rtt = static_cast<double>(now() - p.sent) / kMs;
    Hop& h = hops[p.ttl - 1];
    ++h.recv;
    h.last = rtt;
    h.sum += rtt;
    h.sumSq += rtt * rtt;
    h.best = h.recv == 1 ? rtt : std::min(h.best, rtt);
    h.worst = std::max(h.worst, rtt);
    h.lastTimeout = false;
    h.reached = ends;
    if (h.addr == 0) h.addr = from;
    h.push(rtt);
    if (ends) hopsInUse = std::min(hopsInUse, p.ttl);
    p.ttl = 0;
  }

  void expire(uint16_t seq) {
    Probe& p = at(seq);
    if (p.ttl != 0 && p.seq == seq) {
      hops[p.ttl - 1].lastTimeout = true;
      hops[p.ttl - 1].push(-1);
      p.ttl = 0;
    }
    oldestSeq = static_cast<uint16_t>(seq == 65535 ? 1 : seq + 1);
  }

  // One read that does not wait. On a datagram socket a router's error shows as a failed read,
  // and its message is then in the error queue.
  void readOne() {
    uint8_t buf[1500];
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    const ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT);
    if (n < 0) {
      if (!raw && errno != EAGAIN) readError();
      return;
    }
    const uint8_t* icmp = buf;
    size_t len = static_cast<size_t>(n);
    if (raw) {  // a raw socket's read begins with the IPv4 header
      const size_t ihl = len > 0 ? (buf[0] & 0x0fu) * 4u : 0;
      if (len < ihl + 8) return;
      icmp += ihl;
      len -= ihl;
    }
    if (len < 8) return;
    const uint32_t addr = from.sin_addr.s_addr;
    if (icmp[0] == 0) {
      if (!raw || get16(icmp + 4) == id) answer(get16(icmp + 6), addr, true);
    } else if (raw && (icmp[0] == 3 || icmp[0] == 11) && len >= 8 + 20 + 8) {
      const uint8_t* quoted = icmp + 8;
      const size_t qihl = (quoted[0] & 0x0fu) * 4u;
      if (len < 8 + qihl + 8 || quoted[9] != IPPROTO_ICMP) return;
      const uint8_t* echo = quoted + qihl;
      if (echo[0] == 8 && get16(echo + 4) == id) answer(get16(echo + 6), addr, icmp[0] == 3);
    }
  }

  void readError() {
    uint8_t buf[64];
    alignas(cmsghdr) uint8_t control[256];
    iovec iov{buf, sizeof buf};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &mh, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 8) return;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      if (ee.ee_origin != SO_EE_ORIGIN_ICMP) continue;
      sockaddr_in off;
      std::memcpy(&off, CMSG_DATA(c) + sizeof ee, sizeof off);  // SO_EE_OFFENDER
      answer(get16(buf + 6), off.sin_addr.s_addr, ee.ee_type == 3);
    }
  }

  // Probes past their timeout count as timeouts on their hop, oldest first.
  void sweep(int64_t t) {
    while (oldestSeq != nextSeq) {
      const Probe& p = at(oldestSeq);
      if (p.ttl != 0 && p.seq == oldestSeq && t - p.sent < timeout) break;
      expire(oldestSeq);
    }
  }

  // The frame is formatted into one buffer, sized for the most hops, and written at once.
  std::vector<char> frame;
  size_t used = 0;

  void put(const char* text) { putf("%s", text); }

  __attribute__((format(printf, 2, 3))) void putf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(frame.data() + used, frame.size() - used, fmt, args);
    va_end(args);
    used = std::min(frame.size() - 1, used + static_cast<size_t>(std::max(n, 0)));
  }

  // A frame laid out as the program's: title, heading, rule, one row per hop in use, each line
  // erased to its end, then the rest of the screen erased.
  void draw(int64_t t) {
    static const char* const kBars[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    used = 0;
    const int64_t secs = (t - started) / (1000 * kMs);
    putf("\033[H\033[1mPathGauge\033[0m  →  %-44s  %02d:%02d  \033[2m[q] quit\033[0m\033[K\n\n",
         target, static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
    putf("  \033[1m%-4s  %-28s  %6s  %4s  %4s  %7s  %7s  %7s  %7s  %6s  %-25s\033[0m\033[K\n",
         "Hop", "Host", "Loss%", "Snt", "Rcv", "Last", "Avg", "Best", "Wrst", "StdD",
         "History (25s window)");
    put(rule.c_str());
    for (int i = 0; i < hopsInUse; ++i) {
      const Hop& h = hops[i];
      char host[INET_ADDRSTRLEN] = "???";
      if (h.addr != 0) inet_ntop(AF_INET, &h.addr, host, sizeof host);
      const double loss = h.sent == 0 ? 0 : 100.0 * (h.sent - h.recv) / h.sent;
      const char* colour = loss >= 50 ? "\033[31m" : loss >= 10 ? "\033[33m" : "\033[32m";
      const double avg = h.recv == 0 ? 0 : h.sum / h.recv;
      const double var = h.recv < 2 ? 0 : h.sumSq / h.recv - avg * avg;
      char last[16], avgText[16], best[16], worst[16], dev[16];
      if (h.lastTimeout) {
        std::snprintf(last, sizeof last, "timeout");
      } else {
        figure(last, h.last, 7);
      }
      figure(avgText, avg, 7);
      figure(best, h.best, 7);
      figure(worst, h.worst, 7);
      figure(dev, var > 0 ? std::sqrt(var) : 0.0, 6);
      putf("  %-4d  %-28s  %s%5.1f%%\033[0m  %4d  %4d  %s  %s  %s  %s  %s  %*s", i + 1, host,
           colour, loss, h.sent, h.recv, last, avgText, best, worst, dev, kHistory - h.historyLen,
           "");
      const double span = std::max(h.worst - h.best, 1.0);
      for (int k = 0; k < h.historyLen; ++k) {
        const double v = h.history[k];
        const int level = v < 0 ? 7 : std::clamp(static_cast<int>((v - h.best) / span * 8), 0, 7);
        const char* c = k == h.historyLen - 1 ? "\033[36m"
                        : v < 0               ? "\033[31m"
                        : v > 3 * h.best      ? "\033[33m"
                                              : "\033[32m";
        putf("%s%s\033[0m", c, kBars[level]);
      }
      putf("%s\033[K\n", h.reached ? "\033[32m ✓\033[0m" : "");
    }
    put("\033[K\n\033[J");
    (void)!write(STDOUT_FILENO, frame.data(), used);
  }

  // A time in ms in `width` columns with one decimal, or a dash while there is none.
  static void figure(char (&out)[16], double ms, int width) {
    if (ms > 0) {
      std::snprintf(out, sizeof out, "%*.1f", width, ms);
    } else {
      std::snprintf(out, sizeof out, "%*s", width, "-");
    }
  }

  std::string rule = [] {
    std::string r = "  ";
    for (int i = 0; i < 129; ++i) r += "─";
    return r + "\033[K\n";
  }();
};

}  // namespace

int main(int argc, char** argv) {
  int64_t interval = 1000, timeout = 3000, maxHops = 30;
  int arg = 1;
  for (; arg + 1 < argc && argv[arg][0] == '-'; arg += 2) {
    const int64_t v = std::strtoll(argv[arg + 1], nullptr, 0);
    if (std::strcmp(argv[arg], "-i") == 0) {
      interval = v;
    } else if (std::strcmp(argv[arg], "-t") == 0) {
      timeout = v;
    } else if (std::strcmp(argv[arg], "-m") == 0) {
      maxHops = v;
    } else {
      break;
    }
  }
  Floor f;
  f.dst.sin_family = AF_INET;
  if (arg != argc - 1 || inet_pton(AF_INET, argv[arg], &f.dst.sin_addr) != 1 || maxHops < 1 ||
      maxHops > 255) {
    std::fprintf(stderr, "usage: pg_floor_prober [-i ms] [-m hops 1..255] [-t ms] <IPv4 target>\n");
    return 2;
  }
  f.target = argv[arg];
  f.fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  f.raw = f.fd >= 0;
  if (!f.raw) {
    f.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    const int on = 1;
    if (f.fd >= 0) setsockopt(f.fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  }
  if (f.fd < 0) {
    std::perror("socket");
    return 1;
  }
  f.id = static_cast<uint16_t>(getpid());  // a datagram socket puts its own in its place
  f.hopsInUse = static_cast<int>(maxHops);
  f.hops.resize(static_cast<size_t>(maxHops));
  f.frame.resize(4096 + 512 * static_cast<size_t>(maxHops));
  f.timeout = timeout * kMs;
  struct sigaction sa {};
  sa.sa_handler = onSignal;  // no SA_RESTART: the signal ends the sleep at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  f.started = now();
  int64_t nextSend = f.started, nextFrame = f.started + kFramePeriod;
  int ttl = 1, roundHops = f.hopsInUse;  // the hops in use are read once a round, as the program
  while (stop == 0) {
    const int64_t due = std::min(nextSend, nextFrame);
    const timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
    if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) continue;
    const int64_t t = now();
    if (t >= nextSend) {
      f.send(ttl);
      f.readOne();
      nextSend += kProbeGap;
      if (++ttl > roundHops) {  // the pause after the last probe, then the interval
        nextSend += std::max<int64_t>(interval, 0) * kMs;
        ttl = 1;
        roundHops = f.hopsInUse;
      }
      nextSend = std::max(nextSend, t);  // late: no catching up
    }
    if (t >= nextFrame) {
      f.sweep(t);
      f.draw(t);
      nextFrame = std::max(nextFrame + kFramePeriod, t);
    }
  }
  std::fprintf(stderr, "sent %ld\n", f.sentTotal);
  return 0;
}

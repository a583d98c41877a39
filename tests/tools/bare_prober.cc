// The least a prober at PathGauge's pace can do, as a yardstick for its CPU per probe: Echo
// Requests with time-to-live 1 to N in turn, 3 ms apart, on one raw socket, each answer read
// right after its send (on a namespace network it is there by then), nothing measured, counted
// or shown. On SIGINT or SIGTERM it prints "sent N" and exits.
//
//   pg_bare_prober <IPv4 target> [hops, default 3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/linux/socket_parts.h"

namespace {

volatile sig_atomic_t stop = 0;

void onSignal(int) { stop = 1; }

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16 != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pg_bare_prober <IPv4 target> [hops]\n");
    return 2;
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  if (inet_pton(AF_INET, argv[1], &dst.sin_addr) != 1) {
    std::fprintf(stderr, "not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  const int hops = argc > 2 ? std::atoi(argv[2]) : 3;
  const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    std::perror("socket");
    return 1;
  }
  const int on = 1;  // the arrival stamps a careful reader would want too
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);

  const uint16_t id = static_cast<uint16_t>(getpid());
  uint8_t answer[1500];
  alignas(cmsghdr) uint8_t answerControl[256];
  long sent = 0;
  for (uint16_t seq = 1; stop == 0; ++seq) {
    const int ttl = 1 + (seq - 1) % hops;
    uint8_t msg[17] = {8};  // an Echo Request, code 0, with 9 bytes of data
    msg[4] = static_cast<uint8_t>(id >> 8);
    msg[5] = static_cast<uint8_t>(id);
    msg[6] = static_cast<uint8_t>(seq >> 8);
    msg[7] = static_cast<uint8_t>(seq);
    // The data is the name's 9 bytes, without the terminator.
    std::memcpy(msg + 8, "pathgauge", 9);  // NOLINT(bugprone-not-null-terminated-result)
    const uint16_t sum = Checksum(msg, sizeof msg);
    msg[2] = static_cast<uint8_t>(sum >> 8);
    msg[3] = static_cast<uint8_t>(sum);
    // The time-to-live goes with the send, as PathGauge gives it.
    iovec iov{msg, sizeof msg};
    alignas(cmsghdr) uint8_t control[pathgauge::kSendControlSize] = {};
    msghdr mh{};
    mh.msg_name = &dst;
    mh.msg_namelen = sizeof dst;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    pathgauge::PutSendControl(mh, control, ttl, std::nullopt);
    if (sendmsg(fd, &mh, 0) >= 0) ++sent;
    iovec in{answer, sizeof answer};
    msghdr rh{};
    rh.msg_iov = &in;
    rh.msg_iovlen = 1;
    rh.msg_control = answerControl;
    rh.msg_controllen = sizeof answerControl;
    (void)recvmsg(fd, &rh, MSG_DONTWAIT);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  std::printf("sent %ld\n", sent);
  return 0;
}

// The far ends of the intrusion test's attacks, each run in a test namespace:
//   pg_intruder_peer listen IP PORT REPORT   UDP and TCP on IP:PORT; REPORT gets "ready", then a
//                                            line per datagram or connection. Runs until killed.
//   pg_intruder_peer unix-listen ADDR REPORT an AF_UNIX datagram socket at ADDR (a path, or @name
//                                            for an abstract one) that anyone may send to; REPORT
//                                            as above, and the descriptors that came with them
//   pg_intruder_peer udp-from PORT IP DPORT  one datagram from local port PORT to IP:DPORT
//   pg_intruder_peer unix-stdout COMMAND...  runs COMMAND in this process's place with an
//                                            unbound AF_UNIX datagram socket as standard output,
//                                            as a service manager may leave one
//   pg_intruder_peer landlock-abi            prints the kernel's Landlock ABI, 0 without one
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/passed_descriptors.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: pg_intruder_peer listen IP PORT REPORT | unix-listen ADDR REPORT |\n"
               "       udp-from PORT IP DPORT | unix-stdout COMMAND... | landlock-abi\n");
  return 2;
}

int fail(const char* what) {
  std::fprintf(stderr, "pg_intruder_peer: %s: %s\n", what, std::strerror(errno));
  return 1;
}

sockaddr_in inet(const char* ip, const char* port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

// Appends one line to the report, written at once so that the test reads it while this runs.
void note(const char* report, const std::string& line) {
  std::FILE* f = std::fopen(report, "a");
  if (f == nullptr) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

// The bytes as text, anything unprintable as '.'.
std::string printable(const char* data, ssize_t n) {
  std::string s(data, static_cast<size_t>(n > 0 ? n : 0));
  for (char& c : s) {
    if (c < 0x20 || c > 0x7e) c = '.';
  }
  return s;
}

std::string peerOf(const sockaddr_in& sa) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

int listen(const char* ip, const char* port, const char* report) {
  const sockaddr_in sa = inet(ip, port);
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const auto* addr = reinterpret_cast<const sockaddr*>(&sa);
  if (udp < 0 || bind(udp, addr, sizeof sa) != 0) return fail("udp bind");
  if (tcp < 0 || bind(tcp, addr, sizeof sa) != 0 || ::listen(tcp, 8) != 0) return fail("tcp");
  note(report, "ready");
  for (;;) {
    pollfd fds[] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (fds[0].revents & POLLIN) {
      char buf[512];
      const ssize_t n = recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      note(report, "udp from " + peerOf(from) + ": " + printable(buf, n));
    }
    if (fds[1].revents & POLLIN) {
      len = sizeof from;
      const int c = accept4(tcp, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
      if (c >= 0) {
        note(report, "tcp connection from " + peerOf(from));
        close(c);
      }
    }
  }
}

int unixListen(const std::string& where, const char* report) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const bool abstract = where[0] == '@';
  if (where.size() >= sizeof sa.sun_path) return usage();
  std::memcpy(sa.sun_path, where.data(), where.size());
  if (abstract) sa.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size());
  const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0 || bind(s, reinterpret_cast<const sockaddr*>(&sa), len) != 0) return fail("bind");
  // Sending to a named socket takes write permission on it: every user may, so that only the
  // confinement stands in the way.
  if (!abstract && chmod(where.c_str(), 0666) != 0) return fail("chmod");
  note(report, "ready");
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, -1) <= 0) continue;
    const int fds =
        pathgauge::ReceivedDescriptors(s, MSG_DONTWAIT, [report](const char* d, size_t n) {
          note(report, "datagram: " + printable(d, static_cast<ssize_t>(n)));
        });
    if (fds > 0) note(report, "descriptors: " + std::to_string(fds));
  }
}

int udpFrom(const char* port, const char* ip, const char* dport) {
  const sockaddr_in self = inet("0.0.0.0", port), to = inet(ip, dport);
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0 || bind(s, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
    return fail("bind");
  }
  static const char kCommand[] = "pg-command";
  if (sendto(s, kCommand, sizeof kCommand - 1, 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to) < 0) {
    return fail("sendto");
  }
  return 0;
}

int unixStdout(char** command) {
  const int s = socket(AF_UNIX, SOCK_DGRAM, 0);  // inherited: no close-on-exec
  if (s < 0) return fail("socket");
  if (dup2(s, STDOUT_FILENO) != STDOUT_FILENO) return fail("dup2");
  close(s);
  execvp(command[0], command);
  return fail(command[0]);
}

int landlockAbi() {
  const long abi = syscall(444 /* landlock_create_ruleset */, nullptr, 0, 1u /* version */);
  std::printf("%ld\n", abi > 0 ? abi : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "listen" && argc == 5) return listen(argv[2], argv[3], argv[4]);
  if (mode == "unix-listen" && argc == 4) return unixListen(argv[2], argv[3]);
  if (mode == "udp-from" && argc == 5) return udpFrom(argv[2], argv[3], argv[4]);
  if (mode == "unix-stdout" && argc > 2) return unixStdout(argv + 2);
  if (mode == "landlock-abi" && argc == 2) return landlockAbi();
  return usage();
}

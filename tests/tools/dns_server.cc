// A name server for the whole-program tests, run inside a test namespace:
//   pg_dns_server ADDRESS ENTRY...
// listens on ADDRESS, UDP port 53. Each ENTRY is one of
//   name=1.2.3.4     an A record
//   1.2.3.4>name     a PTR record
//   1.2.3.4>!silent  PTR questions for the address go unanswered (the asker times out)
//   1.2.3.4>!fail    PTR questions for the address get NXDOMAIN
// Every other question gets an empty answer. Runs until killed.
#include "testing/dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pg_dns_server ADDRESS ENTRY...\n");
    return 2;
  }
  pathgauge::DnsTable table;
  for (int i = 2; i < argc; ++i) {
    const std::string e = argv[i];
    const size_t gt = e.find('>'), eq = e.find('=');
    if (gt != std::string::npos) {
      const std::string key = "PTR " + pathgauge::PtrName(e.substr(0, gt));
      const std::string v = e.substr(gt + 1);
      pathgauge::DnsEntry entry{pathgauge::DnsEntry::Kind::kAnswer, v};
      if (v == "!silent") entry.kind = pathgauge::DnsEntry::Kind::kSilent;
      if (v == "!fail") entry.kind = pathgauge::DnsEntry::Kind::kFail;
      table[key] = entry;
    } else if (eq != std::string::npos) {
      table["A " + e.substr(0, eq)] = {pathgauge::DnsEntry::Kind::kAnswer, e.substr(eq + 1)};
    } else {
      std::fprintf(stderr, "pg_dns_server: bad entry %s\n", argv[i]);
      return 2;
    }
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  if (fd < 0 || inet_pton(AF_INET, argv[1], &sa.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("pg_dns_server: bind");
    return 1;
  }
  pathgauge::ServeDns(fd, table);
  return 1;
}

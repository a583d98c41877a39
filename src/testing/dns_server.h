// A very small name server for tests: answers A and PTR questions over UDP from a table, lets
// chosen names go unanswered (the asker times out) or fail (NXDOMAIN), and gives an empty answer
// to every other question.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pathgauge {

struct DnsEntry {
  enum class Kind { kAnswer, kSilent, kFail };
  Kind kind = Kind::kAnswer;
  std::string value;  // A: dotted quad; PTR: the name
};

// Keyed by question: "A name" or "PTR d.c.b.a.in-addr.arpa", names lower case without the root dot.
using DnsTable = std::map<std::string, DnsEntry>;

inline std::string PtrName(const std::string& dottedQuad) {
  in_addr a{};
  inet_pton(AF_INET, dottedQuad.c_str(), &a);
  const auto* b = reinterpret_cast<const uint8_t*>(&a);
  return std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "." +
         std::to_string(b[0]) + ".in-addr.arpa";
}

inline void AppendName(std::vector<uint8_t>& out, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<long>(start),
               name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
}

// The answer to one query, or nothing to stay silent.
inline std::optional<std::vector<uint8_t>> DnsAnswer(const DnsTable& table, const uint8_t* q,
                                                     size_t n) {
  if (n < 12) return std::nullopt;
  size_t at = 12;
  std::string name;
  while (at < n && q[at] != 0) {
    const size_t len = q[at];
    if (len > 63 || at + 1 + len > n) return std::nullopt;
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(q[at + 1 + i]));
    at += 1 + len;
  }
  if (at + 5 > n) return std::nullopt;
  const size_t questionEnd = at + 5;
  const uint16_t qtype = static_cast<uint16_t>(q[at + 1] << 8 | q[at + 2]);
  const std::string key = (qtype == 1 ? "A " : qtype == 12 ? "PTR " : "? ") + name;
  auto it = table.find(key);
  uint8_t rcode = 0;
  if (it != table.end() && it->second.kind == DnsEntry::Kind::kSilent) return std::nullopt;
  if (it != table.end() && it->second.kind == DnsEntry::Kind::kFail) rcode = 3;
  const bool answer = it != table.end() && it->second.kind == DnsEntry::Kind::kAnswer;

  std::vector<uint8_t> out(q, q + questionEnd);
  out[2] = static_cast<uint8_t>(0x80 | (q[2] & 0x01) | 0x04);  // a reply, authoritative, RD kept
  out[3] = static_cast<uint8_t>(0x80 | rcode);
  out[4] = 0, out[5] = 1;                   // one question
  out[6] = 0, out[7] = answer ? 1 : 0;      // answers
  out[8] = out[9] = out[10] = out[11] = 0;  // no authority, no additional records
  if (answer) {
    std::vector<uint8_t> rdata;
    if (qtype == 1) {
      rdata.resize(4);
      inet_pton(AF_INET, it->second.value.c_str(), rdata.data());
    } else {
      AppendName(rdata, it->second.value);
    }
    const uint8_t rr[] = {0xC0,
                          0x0C,
                          0,
                          static_cast<uint8_t>(qtype),
                          0,
                          1,
                          0,
                          0,
                          0,
                          60,
                          static_cast<uint8_t>(rdata.size() >> 8),
                          static_cast<uint8_t>(rdata.size())};
    out.insert(out.end(), rr, rr + sizeof rr);
    out.insert(out.end(), rdata.begin(), rdata.end());
  }
  return out;
}

// Serves queries on the bound UDP socket `fd` until reading fails.
inline void ServeDns(int fd, const DnsTable& table) {
  for (;;) {
    uint8_t buf[512];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    std::optional<std::vector<uint8_t>> reply = DnsAnswer(table, buf, static_cast<size_t>(n));
    if (reply) {
      sendto(fd, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

}  // namespace pathgauge

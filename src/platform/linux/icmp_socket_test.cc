// Real sockets, each test in a throwaway network namespace of a forked child: nothing reaches
// the machine's own network, and the namespace (with any veth pair in it) dies with the child.

#include "platform/icmp_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/icmp_message.h"
#include "platform/ipv4.h"
#include "platform/linux/icmp_socket_kind.h"
#include "testing/bytes.h"
#include "testing/netns.h"
#include "testing/packets.h"
#include "util/clock.h"

namespace pathgauge {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint16_t kSeq = 0x0102;
constexpr uint16_t kRawId = packets::kProbeId;

const char* KindName(IcmpSocketKind k) { return k == IcmpSocketKind::kRaw ? "raw" : "datagram"; }

// Collects failures inside the child, where gtest's assertions would go unseen.
class Failures {
 public:
  void Check(bool ok, const std::string& what) {
    if (!ok) text_ += what + "\n";
  }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

Ipv4 Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return Ipv4{{a, b, c, d}}; }

std::vector<uint8_t> Probe(uint16_t seq) {
  return std::move(EncodeEcho(kIcmpEchoRequest, kRawId, seq, packets::kProbeData)).value();
}

struct Got {
  std::vector<uint8_t> bytes;
  PeerAddr from;
  IcmpMessage Msg() const { return ParseIcmp(bytes).value(); }  // views into `bytes`
};

// Reads until a message of `type` arrives, the deadline passes or a read fails; every message
// read is appended to `seen`.
std::optional<Got> ReceiveType(IcmpSocket& s, uint8_t type, std::vector<Got>& seen,
                               std::string& err) {
  std::vector<uint8_t> buf(1500);
  (void)s.SetReadDeadline(SystemClock().Now() + seconds(3));
  for (;;) {
    Result<Received> r = s.Receive(buf);
    if (!r.ok()) {
      err = r.error().message;
      return std::nullopt;
    }
    Got g;
    g.bytes.assign(buf.data(), buf.data() + r->size);
    g.from = r->from;
    Result<IcmpMessage> m = ParseIcmp(g.bytes);
    if (!m.ok()) continue;
    seen.push_back(g);
    if (m->type == type) return g;
  }
}

std::unique_ptr<IcmpSocket> Open(IcmpSocketKind kind, Failures& f) {
  Result<std::unique_ptr<IcmpSocket>> s = OpenIcmpSocketOfKind(kind);
  f.Check(s.ok(), std::string("open ") + KindName(kind) + ": " +
                      (s.ok() ? std::string() : s.error().message));
  return s.ok() ? std::move(s).value() : nullptr;
}

class IcmpSocketTest : public ::testing::TestWithParam<IcmpSocketKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, IcmpSocketTest,
                         ::testing::Values(IcmpSocketKind::kRaw, IcmpSocketKind::kDatagram),
                         [](const auto& info) { return std::string(KindName(info.param)); });

TEST_P(IcmpSocketTest, PingsLoopback) {
  const IcmpSocketKind kind = GetParam();
  RunInPingNetns([kind] {
    Failures f;
    std::unique_ptr<IcmpSocket> s = Open(kind, f);
    if (!s) return f.Take();
    const bool raw = kind == IcmpSocketKind::kRaw;
    f.Check(s->KernelIdentifier().has_value() != raw, "KernelIdentifier only for datagram");
    const uint16_t id = raw ? kRawId : s->KernelIdentifier().value_or(0);
    f.Check(s->SetTtl(64).ok(), "SetTtl");
    Result<void> sent = s->SendTo(Probe(kSeq), Ip(127, 0, 0, 1));
    f.Check(sent.ok(), "SendTo: " + (sent.ok() ? std::string() : sent.error().message));

    std::vector<Got> seen;
    std::string err;
    std::optional<Got> reply = ReceiveType(*s, kIcmpEchoReply, seen, err);
    f.Check(reply.has_value(), "no Echo Reply: " + err);
    if (!reply) return f.Take();
    const IcmpMessage m = reply->Msg();
    f.Check(m.id == id,
            "reply identifier " + std::to_string(m.id) + ", want " + std::to_string(id));
    f.Check(m.seq == kSeq, "reply sequence " + std::to_string(m.seq));
    f.Check(std::string(m.body.begin(), m.body.end()) == "pathgauge", "reply data");
    f.Check(reply->from.ip == Ip(127, 0, 0, 1), "sender " + reply->from.ip.ToString());
    f.Check(reply->from.kind == (raw ? PeerAddr::Kind::kIp : PeerAddr::Kind::kIpPort),
            "sender kind");
    // On loopback a raw socket also reads its own request, before the reply; a datagram socket
    // reads only replies.
    bool sawRequest = false;
    for (const Got& g : seen) {
      const IcmpMessage gm = g.Msg();
      if (gm.type == kIcmpEchoRequest && gm.id == id && gm.seq == kSeq) sawRequest = true;
    }
    f.Check(sawRequest == raw, raw ? "raw socket did not see its request" : "saw a request");
    return f.Take();
  });
}

TEST_P(IcmpSocketTest, DeadlineGivesTimeout) {
  const IcmpSocketKind kind = GetParam();
  RunInPingNetns([kind] {
    Failures f;
    std::unique_ptr<IcmpSocket> s = Open(kind, f);
    if (!s) return f.Take();
    std::vector<uint8_t> buf(1500);
    for (const auto offset : {milliseconds(50), milliseconds(-10)}) {  // near, and already past
      (void)s->SetReadDeadline(SystemClock().Now() + offset);
      Result<Received> r = s->Receive(buf);
      f.Check(!r.ok() && IsTimeout(r.error()),
              "want a timeout for " + std::to_string(offset.count()) + " ms");
    }
    return f.Take();
  });
}

TEST_P(IcmpSocketTest, CloseWakesBlockedReceive) {
  const IcmpSocketKind kind = GetParam();
  RunInPingNetns([kind] {
    Failures f;
    std::unique_ptr<IcmpSocket> s = Open(kind, f);
    if (!s) return f.Take();
    // Far beyond the wait below, so a read that only its deadline ends shows up as a failure.
    (void)s->SetReadDeadline(SystemClock().Now() + seconds(30));
    std::promise<Result<Received>> done;
    std::future<Result<Received>> blocked = done.get_future();
    std::thread reader([&] {
      std::vector<uint8_t> buf(1500);
      done.set_value(s->Receive(buf));
    });
    std::this_thread::sleep_for(milliseconds(100));  // let it block; either order must pass
    s->Close();
    const bool woke = blocked.wait_for(seconds(10)) == std::future_status::ready;
    f.Check(woke, "Receive still blocked 10 s after Close");
    reader.join();
    const Result<Received> r = blocked.get();
    f.Check(!r.ok() && !IsTimeout(r.error()),
            "Close must end a blocked Receive with a non-timeout error");

    std::vector<uint8_t> buf(1500);
    Result<Received> after = s->Receive(buf);
    f.Check(!after.ok() && !IsTimeout(after.error()), "Receive after Close");
    f.Check(!s->SendTo(Probe(kSeq), Ip(127, 0, 0, 1)).ok(), "SendTo after Close");
    s->Close();  // a second Close does nothing
    return f.Take();
  });
}

// Runs a veth peer in its own namespace as a router: 198.18.0.2 facing us at 198.18.0.1, with a
// route for 198.19.0.0/24 back out the same link, so a probe with TTL 1 to 198.19.0.9 is
// forwarded and dies there with a Time Exceeded. The router's namespace dies with its process.
class Router {
 public:
  // Returns the failure, or empty once the link is up on both sides.
  std::string Start() {
    int ready[2], go[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) return "pipe";
    fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) return "fork";
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(ready[0]);
      close(go[1]);
      char c = unshare(CLONE_NEWNET) == 0 ? 'n' : 'x';
      if (write(ready[1], &c, 1) != 1 || c == 'x') _exit(1);
      if (read(go[0], &c, 1) != 1) _exit(1);  // the veth end has arrived
      const bool ok = BringLoopbackUp() && WriteProcFile("/proc/sys/net/ipv4/ip_forward", "1") &&
                      WriteProcFile("/proc/sys/net/ipv4/icmp_ratelimit", "0") &&
                      std::system(
                          "ip addr add 198.18.0.2/30 dev pgr0 && ip link set pgr0 up && "
                          "ip route add 198.19.0.0/24 via 198.18.0.1") == 0;
      c = ok ? 'k' : 'x';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      while (read(go[0], &c, 1) != 0) {  // until the test lets go of us
      }
      _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    readyFd_ = ready[0];
    goFd_ = go[1];
    char c = 0;
    if (read(readyFd_, &c, 1) != 1 || c != 'n') return "router namespace";
    const std::string link = "ip link add pgh0 type veth peer name pgr0 netns " +
                             std::to_string(pid_) +
                             " && ip addr add 198.18.0.1/30 dev pgh0 && ip link set pgh0 up"
                             " && ip route add 198.19.0.0/24 via 198.18.0.2";
    if (std::system(link.c_str()) != 0) return "command failed: " + link;
    if (write(goFd_, "g", 1) != 1 || read(readyFd_, &c, 1) != 1 || c != 'k') {
      return "router set-up failed";
    }
    return "";
  }

  ~Router() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (readyFd_ >= 0) close(readyFd_);
    if (goFd_ >= 0) close(goFd_);
  }

 private:
  pid_t pid_ = -1;
  int readyFd_ = -1;
  int goFd_ = -1;
};

// Checks a Time Exceeded from the router against the probe it quotes.
void CheckTimeExceeded(const Got& g, uint16_t id, uint16_t seq, Failures& f) {
  const std::string at = " (seq " + std::to_string(seq) + ")";
  const IcmpMessage m = g.Msg();
  f.Check(m.code == 0, "code" + at);
  f.Check(g.from.kind == PeerAddr::Kind::kIp && g.from.ip == Ipv4{packets::kRouter},
          "sender " + g.from.ip.ToString() + at);
  const std::span<const uint8_t> q = m.body;
  const size_t h = q.empty() ? 0 : static_cast<size_t>(q[0] & 0x0f) * 4;
  f.Check(h >= 20 && q.size() >= h + 8, "quoted datagram too short" + at);
  if (h < 20 || q.size() < h + 8) return;
  f.Check(Ipv4{{q[16], q[17], q[18], q[19]}} == Ipv4{packets::kTarget}, "quoted destination" + at);
  f.Check(q[h] == kIcmpEchoRequest, "quoted type" + at);
  f.Check(At16(q, h + 4) == id, "quoted identifier " + std::to_string(At16(q, h + 4)) + at);
  f.Check(At16(q, h + 6) == seq, "quoted sequence " + std::to_string(At16(q, h + 6)) + at);
}

TEST_P(IcmpSocketTest, RouterTimeExceeded) {
  const IcmpSocketKind kind = GetParam();
  RunInPingNetns([kind] {
    Failures f;
    Router router;
    if (std::string err = router.Start(); !err.empty()) return err;
    std::unique_ptr<IcmpSocket> s = Open(kind, f);
    if (!s) return f.Take();
    const uint16_t id = s->KernelIdentifier().value_or(kRawId);
    // The raw socket's kernel filter must let the router's error through: it looks inside the
    // quoted datagram for our identifier.
    f.Check(s->KeepOnlyIdentifier(id).ok(), "KeepOnlyIdentifier");
    f.Check(s->SetTtl(1).ok(), "SetTtl");
    // Values an IPv4 header cannot carry are refused, and the last one accepted stays: the
    // probes below still die at the router.
    f.Check(!s->SetTtl(0).ok() && !s->SetTtl(256).ok(), "SetTtl out of range accepted");
    // Two probes, the second sent after the first one's error has come back and not yet been
    // read: on a datagram socket that error is pending and fails the next send once.
    for (uint16_t seq : {uint16_t{1}, uint16_t{2}}) {
      Result<void> sent = s->SendTo(Probe(seq), Ipv4{packets::kTarget});
      f.Check(sent.ok(), "SendTo " + std::to_string(seq) + ": " +
                             (sent.ok() ? std::string() : sent.error().message));
      std::this_thread::sleep_for(milliseconds(300));
    }
    for (uint16_t seq : {uint16_t{1}, uint16_t{2}}) {
      std::vector<Got> seen;
      std::string err;
      std::optional<Got> te = ReceiveType(*s, kIcmpTimeExceeded, seen, err);
      f.Check(te.has_value(), "no Time Exceeded for seq " + std::to_string(seq) + ": " + err);
      if (te) CheckTimeExceeded(*te, id, seq, f);
    }
    return f.Take();
  });
}

// With the identifier filter on, a raw socket no longer reads its own requests or replies to
// somebody else's identifier: the first thing it reads is the reply that is ours.
TEST(IcmpSocketFilter, RawSocketKeepsOnlyOurAnswers) {
  RunInPingNetns([] {
    Failures f;
    std::unique_ptr<IcmpSocket> s = Open(IcmpSocketKind::kRaw, f);
    if (!s) return f.Take();
    Result<void> filtered = s->KeepOnlyIdentifier(kRawId);
    f.Check(filtered.ok(),
            "KeepOnlyIdentifier: " + (filtered.ok() ? std::string() : filtered.error().message));
    const std::vector<uint8_t> foreign =
        std::move(EncodeEcho(kIcmpEchoRequest, kRawId + 1, kSeq, packets::kProbeData)).value();
    f.Check(s->SendTo(foreign, Ip(127, 0, 0, 1)).ok(), "SendTo foreign");
    std::this_thread::sleep_for(milliseconds(100));  // its reply is in before ours leaves
    f.Check(s->SendTo(Probe(kSeq), Ip(127, 0, 0, 1)).ok(), "SendTo ours");

    std::vector<uint8_t> buf(1500);
    (void)s->SetReadDeadline(SystemClock().Now() + seconds(3));
    Result<Received> r = s->Receive(buf);
    f.Check(r.ok(), "Receive: " + (r.ok() ? std::string() : r.error().message));
    if (!r.ok()) return f.Take();
    Result<IcmpMessage> m = ParseIcmp(std::span<const uint8_t>(buf.data(), r->size));
    f.Check(m.ok() && m->type == kIcmpEchoReply && m->id == kRawId,
            "first message read is not our Echo Reply");
    return f.Take();
  });
}

TEST(OpenIcmpSocket, PrefersRaw) {
  RunInPingNetns([] {
    Failures f;
    Result<std::unique_ptr<IcmpSocket>> s = OpenIcmpSocket();
    f.Check(s.ok(), "OpenIcmpSocket");
    // As root the raw kind opens, and it leaves the identifier alone.
    if (s.ok()) f.Check(!(*s)->KernelIdentifier().has_value(), "got the datagram kind");
    return f.Take();
  });
}

}  // namespace
}  // namespace pathgauge

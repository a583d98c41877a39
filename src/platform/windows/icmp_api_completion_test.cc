// The socket over a fake of the ICMP helper API: every way a request can end, as the API reports
// it, against what the tracer then reads.
#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <chrono>
#include <cstring>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/windows/icmp_api.h"
#include "platform/windows/icmp_api_reply.h"
#include "testing/cannot_run.h"
#include "testing/fake_clock.h"

namespace pathgauge {
namespace {

using std::chrono::milliseconds;

const Ipv4 kTarget{{198, 18, 3, 2}};
const Ipv4 kRouter{{198, 18, 1, 1}};
const Ipv4 kNobody{};

// How the fake API ends the next request.
struct Script {
  DWORD sendRc = 0;                    // IcmpSendEcho2's result
  DWORD sendError = ERROR_IO_PENDING;  // and its last error where that is 0
  bool atOnce = false;                 // completed before the call returns
  DWORD replies = 1;                   // IcmpParseReplies's result
  ULONG status = kIpSuccess;
  Ipv4 address = kTarget;
  DWORD parseError = 0;     // the last error IcmpParseReplies leaves
  size_t pointerWidth = 4;  // the record's layout: ICMP_ECHO_REPLY32 (4) or ICMP_ECHO_REPLY (8)
};

struct FakeState {
  Script script;
  std::vector<HANDLE> waiting;  // events of requests not yet completed
  // What the last request asked for.
  DWORD lastTimeoutMs = 0;
  int lastTtl = 0;
  IPAddr lastTo = 0;
  std::string lastData;
};

class FakeIcmpApi final : public IcmpApi {
 public:
  explicit FakeIcmpApi(FakeState& s) : s_(s) {}

  DWORD SendEcho(HANDLE event, IPAddr to, void* data, WORD dataSize, IP_OPTION_INFORMATION* options,
                 void* reply, DWORD replySize, DWORD timeoutMs, DWORD* lastError) override {
    const Script& sc = s_.script;
    s_.lastTimeoutMs = timeoutMs;
    s_.lastTtl = options->Ttl;
    s_.lastTo = to;
    s_.lastData.assign(static_cast<const char*>(data), dataSize);
    if (sc.sendRc == 0 && sc.sendError != ERROR_IO_PENDING) {
      *lastError = sc.sendError;
      return 0;
    }
    // The record as the documentation lays it out; only its layout's size differs.
    auto* b = static_cast<uint8_t*>(reply);
    const size_t size = sc.pointerWidth == 4 ? 28 : 40;
    EXPECT_GE(replySize, size);
    std::memset(b, 0xEE, size);
    std::copy(sc.address.octets.begin(), sc.address.octets.end(), b);
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(sc.status >> (8 * i));
    // The count of replies, where wine keeps it: in the record's Reserved field.
    b[14] = static_cast<uint8_t>(sc.replies);
    b[15] = static_cast<uint8_t>(sc.replies >> 8);
    if (sc.atOnce || (sc.sendRc != 0 && sc.sendRc != ERROR_IO_PENDING)) {
      SetEvent(event);
    } else {
      s_.waiting.push_back(event);
    }
    *lastError = sc.sendRc != 0 ? ERROR_SUCCESS : ERROR_IO_PENDING;  // as SystemIcmpApi gives it
    return sc.sendRc;
  }

  // As wine's: the count once, and 0 after it.
  DWORD ParseReplies(void* reply, DWORD, DWORD* lastError) override {
    auto* b = static_cast<uint8_t*>(reply);
    const DWORD replies = b[14] | b[15] << 8;
    b[14] = b[15] = 0;
    *lastError = s_.script.parseError;
    return replies;
  }

 private:
  FakeState& s_;
};

std::unique_ptr<ProbeSocket> socketOver(FakeState& state, ProbeSocketSettings settings = {}) {
  return NewIcmpApiSocket(std::make_unique<FakeIcmpApi>(state), settings);
}

void completeAll(FakeState& s) {
  for (HANDLE e : s.waiting) SetEvent(e);
  s.waiting.clear();
}

const char* kindText(AnswerKind k) {
  switch (k) {
    case AnswerKind::kEchoReply:
      return "echo reply";
    case AnswerKind::kTimeExceeded:
      return "time exceeded";
    case AnswerKind::kUnreachable:
      return "unreachable";
  }
  return "?";
}

// What the tracer reads of one probe: "failed send", "nothing", or "<kind> from <addr>".
std::string seen(FakeState& state, ProbeSocket& s, uint16_t seq) {
  if (!s.Send(kTarget, seq, 64).ok()) return "failed send";
  completeAll(state);
  Answer a;
  Result<size_t> got = s.Read(std::span(&a, 1), SystemClock().Now() + milliseconds(150), {});
  if (!got.ok()) return IsTimeout(got.error()) ? "nothing" : "error " + got.error().message;
  if (a.seq != seq) return "someone else's";
  if (!a.rtt || *a.rtt < Duration::zero()) return "no round-trip time";
  return std::string(kindText(a.kind)) + " from " + a.from.ToString();
}

TEST(IcmpApiCompletion, WhatTheTracerSees) {
  struct Case {
    const char* name;
    Script script;
    std::string want;
  };
  const auto late = [](DWORD replies, ULONG status, Ipv4 address, DWORD parseError) {
    Script s;
    s.replies = replies;
    s.status = status;
    s.address = address;
    s.parseError = parseError;
    return s;
  };
  const auto atOnce = [&late](DWORD replies, ULONG status, Ipv4 address, DWORD parseError) {
    Script s = late(replies, status, address, parseError);
    s.atOnce = true;
    return s;
  };
  Script wide = late(1, kIpSuccess, kTarget, 0);
  wide.pointerWidth = 8;
  Script refused;
  refused.sendError = ERROR_NOT_ENOUGH_MEMORY;
  Script sync = late(1, kIpTtlExpiredTransit, kRouter, 0);
  sync.sendRc = 1;
  Script pendingAsResult = late(1, kIpTtlExpiredTransit, kRouter, 0);
  pendingAsResult.sendRc = ERROR_IO_PENDING;
  const Case cases[] = {
      // Answers: a reply, no last error, a responder, a status from the network.
      {"echo reply", late(1, kIpSuccess, kTarget, 0), "echo reply from 198.18.3.2"},
      {"echo reply, 64-bit record", wide, "echo reply from 198.18.3.2"},
      {"ttl expired in transit", late(1, kIpTtlExpiredTransit, kRouter, 0),
       "time exceeded from 198.18.1.1"},
      {"ttl expired in reassembly", late(1, kIpTtlExpiredReassem, kRouter, 0),
       "time exceeded from 198.18.1.1"},
      {"net unreachable", late(1, kIpDestNetUnreachable, kRouter, 0),
       "unreachable from 198.18.1.1"},
      {"host unreachable", late(1, kIpDestHostUnreachable, kRouter, 0),
       "unreachable from 198.18.1.1"},
      {"protocol unreachable", late(1, kIpDestProtUnreachable, kTarget, 0),
       "unreachable from 198.18.3.2"},
      {"port unreachable", late(1, kIpDestPortUnreachable, kTarget, 0),
       "unreachable from 198.18.3.2"},
      {"packet too big", late(1, kIpPacketTooBig, kRouter, 0), "unreachable from 198.18.1.1"},
      {"answer seen before the call returned", atOnce(1, kIpTtlExpiredTransit, kRouter, 0),
       "time exceeded from 198.18.1.1"},
      {"answer of a call that finished at once", sync, "time exceeded from 198.18.1.1"},
      {"answer of a call that gave ERROR_IO_PENDING as its result", pendingAsResult,
       "time exceeded from 198.18.1.1"},
      // No reply, or none from a responder: the tracer's timeout decides.
      {"no reply, no status, no error", late(0, kIpSuccess, kNobody, 0), "nothing"},
      {"no reply, success from a responder", late(0, kIpSuccess, kTarget, 0), "nothing"},
      {"success from 0.0.0.0", late(1, kIpSuccess, kNobody, 0), "nothing"},
      {"router error from 0.0.0.0", late(1, kIpTtlExpiredTransit, kNobody, 0), "nothing"},
      {"success with a last error", late(1, kIpSuccess, kTarget, kIpReqTimedOut), "nothing"},
      {"timed out", late(0, kIpReqTimedOut, kNobody, kIpReqTimedOut), "nothing"},
      {"timed out as a status", late(1, kIpReqTimedOut, kNobody, 0), "nothing"},
      {"timed out, seen at once", atOnce(0, kIpReqTimedOut, kNobody, kIpReqTimedOut), "nothing"},
      {"parameter problem", late(1, kIpParamProblem, kRouter, 0), "nothing"},
      {"source quench", late(1, kIpSourceQuench, kRouter, 0), "nothing"},
      {"a status outside the table", late(1, 11099, kRouter, 0), "nothing"},
      // IPv6's messages, as ICMPV6_ECHO_REPLY documents them: the same kinds as IPv4's, and
      // Parameter Problem in any form is no answer, as above.
      {"destination unreachable", late(1, IP_DEST_UNREACHABLE, kRouter, 0),
       "unreachable from 198.18.1.1"},
      {"destination scope mismatch", late(1, IP_DEST_SCOPE_MISMATCH, kRouter, 0),
       "unreachable from 198.18.1.1"},
      {"time exceeded", late(1, IP_TIME_EXCEEDED, kRouter, 0), "time exceeded from 198.18.1.1"},
      {"bad header", late(1, IP_BAD_HEADER, kRouter, 0), "nothing"},
      {"unrecognized next header", late(1, IP_UNRECOGNIZED_NEXT_HEADER, kRouter, 0), "nothing"},
      {"an ICMP error of no named kind", late(1, IP_ICMP_ERROR, kRouter, 0), "nothing"},
      {"still pending", late(1, IP_PENDING, kRouter, 0), "nothing"},
      {"still pending, seen at once", atOnce(0, IP_PENDING, kNobody, 0), "nothing"},
      // The system's own failures, after the call returned: the probe may have left.
      {"no resources, late", late(0, kIpNoResources, kNobody, kIpNoResources), "nothing"},
      {"general failure, late", late(1, kIpGeneralFailure, kNobody, 0), "nothing"},
      {"buffer too small, late", late(0, kIpBufTooSmall, kNobody, kIpBufTooSmall), "nothing"},
      {"bad route, late", late(1, kIpBadRoute, kNobody, 0), "nothing"},
      {"bad destination, late", late(1, kIpBadDestination, kNobody, 0), "nothing"},
      {"bad option, late", late(1, kIpBadOption, kNobody, 0), "nothing"},
      {"hardware error, late", late(1, kIpHwError, kNobody, 0), "nothing"},
      {"bad request, late", late(1, kIpBadReq, kNobody, 0), "nothing"},
      {"option too big, late", late(1, kIpOptionTooBig, kNobody, 0), "nothing"},
      {"aborted, late", late(0, kIpSuccess, kNobody, ERROR_OPERATION_ABORTED), "nothing"},
      // ... and before it returned: the probe never left.
      {"refused by the call", refused, "failed send"},
      {"no resources at once", atOnce(0, kIpNoResources, kNobody, kIpNoResources), "failed send"},
      {"bad route at once, as a status", atOnce(1, kIpBadRoute, kNobody, 0), "failed send"},
      {"general failure at once", atOnce(1, kIpGeneralFailure, kTarget, 0), "failed send"},
      {"out of memory at once", atOnce(0, kIpSuccess, kNobody, ERROR_NOT_ENOUGH_MEMORY),
       "failed send"},
  };
  // The IP driver's indications about the system's own interfaces and addresses: the system's
  // own, after the call returned and before.
  const std::pair<const char*, ULONG> indications[] = {
      {"IP_ADDR_DELETED", IP_ADDR_DELETED},
      {"IP_SPEC_MTU_CHANGE", IP_SPEC_MTU_CHANGE},
      {"IP_MTU_CHANGE", IP_MTU_CHANGE},
      {"IP_UNLOAD", IP_UNLOAD},
      {"IP_ADDR_ADDED", IP_ADDR_ADDED},
      {"IP_MEDIA_CONNECT", IP_MEDIA_CONNECT},
      {"IP_MEDIA_DISCONNECT", IP_MEDIA_DISCONNECT},
      {"IP_BIND_ADAPTER", IP_BIND_ADAPTER},
      {"IP_UNBIND_ADAPTER", IP_UNBIND_ADAPTER},
      {"IP_DEVICE_DOES_NOT_EXIST", IP_DEVICE_DOES_NOT_EXIST},
      {"IP_DUPLICATE_ADDRESS", IP_DUPLICATE_ADDRESS},
      {"IP_INTERFACE_METRIC_CHANGE", IP_INTERFACE_METRIC_CHANGE},
      {"IP_RECONFIG_SECFLTR", IP_RECONFIG_SECFLTR},
      {"IP_NEGOTIATING_IPSEC", IP_NEGOTIATING_IPSEC},
      {"IP_INTERFACE_WOL_CAPABILITY_CHANGE", IP_INTERFACE_WOL_CAPABILITY_CHANGE},
      {"IP_DUPLICATE_IPADD", IP_DUPLICATE_IPADD},
      {"IP_NO_FURTHER_SENDS", IP_NO_FURTHER_SENDS},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const auto& [name, status] : indications) {
    all.push_back({name, late(1, status, kNobody, 0), "nothing"});
    all.push_back({name, atOnce(1, status, kNobody, 0), "failed send"});
  }
  FakeState state;
  std::unique_ptr<ProbeSocket> s = socketOver(state);
  uint16_t seq = 1;
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    state.script = c.script;
    EXPECT_EQ(seen(state, *s, seq++), c.want);
  }
}

// The table's statuses are those of the system's header, every one of them.
TEST(IcmpApiCompletion, StatusesAreTheHeadersOwn) {
  const std::pair<unsigned long, ULONG> ours[] = {
      {kIpSuccess, IP_SUCCESS},
      {kIpBufTooSmall, IP_BUF_TOO_SMALL},
      {kIpDestNetUnreachable, IP_DEST_NET_UNREACHABLE},
      {kIpDestNetUnreachable, IP_DEST_NO_ROUTE},
      {kIpDestHostUnreachable, IP_DEST_HOST_UNREACHABLE},
      {kIpDestHostUnreachable, IP_DEST_ADDR_UNREACHABLE},
      {kIpDestProtUnreachable, IP_DEST_PROT_UNREACHABLE},
      {kIpDestProtUnreachable, IP_DEST_PROHIBITED},
      {kIpDestPortUnreachable, IP_DEST_PORT_UNREACHABLE},
      {kIpNoResources, IP_NO_RESOURCES},
      {kIpBadOption, IP_BAD_OPTION},
      {kIpHwError, IP_HW_ERROR},
      {kIpPacketTooBig, IP_PACKET_TOO_BIG},
      {kIpReqTimedOut, IP_REQ_TIMED_OUT},
      {kIpBadReq, IP_BAD_REQ},
      {kIpBadRoute, IP_BAD_ROUTE},
      {kIpTtlExpiredTransit, IP_TTL_EXPIRED_TRANSIT},
      {kIpTtlExpiredTransit, IP_HOP_LIMIT_EXCEEDED},
      {kIpTtlExpiredReassem, IP_TTL_EXPIRED_REASSEM},
      {kIpTtlExpiredReassem, IP_REASSEMBLY_TIME_EXCEEDED},
      {kIpParamProblem, IP_PARAM_PROBLEM},
      {kIpParamProblem, IP_PARAMETER_PROBLEM},
      {kIpSourceQuench, IP_SOURCE_QUENCH},
      {kIpOptionTooBig, IP_OPTION_TOO_BIG},
      {kIpBadDestination, IP_BAD_DESTINATION},
      {kIpFirstIndication, IP_ADDR_DELETED},
      {kIpLastIndication, IP_NO_FURTHER_SENDS},
      {kIpDestUnreachable, IP_DEST_UNREACHABLE},
      {kIpTimeExceeded, IP_TIME_EXCEEDED},
      {kIpBadHeader, IP_BAD_HEADER},
      {kIpUnrecognizedNextHeader, IP_UNRECOGNIZED_NEXT_HEADER},
      {kIpIcmpError, IP_ICMP_ERROR},
      {kIpDestScopeMismatch, IP_DEST_SCOPE_MISMATCH},
      {kIpGeneralFailure, IP_GENERAL_FAILURE},
      {kIpGeneralFailure, MAX_IP_STATUS},
      {kIpPending, IP_PENDING},
  };
  for (const auto& [mine, header] : ours) EXPECT_EQ(mine, header);
}

// The request as the API is asked for it: our data, the time-to-live and destination of the
// send, and the tracer's timeout with a margin for the API's own wait.
TEST(IcmpApiCompletion, WhatTheApiIsAskedFor) {
  struct Case {
    Duration timeout;
    DWORD want;
  };
  for (const Case& c :
       {Case{milliseconds(15000), 16000}, Case{milliseconds(1500) + Duration(1), 2501},
        Case{milliseconds(0), 1000}, Case{milliseconds(-5), 1000}}) {
    SCOPED_TRACE(c.want);
    FakeState state;
    ProbeSocketSettings settings;
    settings.timeout = c.timeout;
    std::unique_ptr<ProbeSocket> s = socketOver(state, settings);
    ASSERT_TRUE(s->Send(kTarget, 1, 3).ok());
    EXPECT_EQ(state.lastTimeoutMs, c.want);
    completeAll(state);
  }
  FakeState state;
  std::unique_ptr<ProbeSocket> s = socketOver(state);
  IPAddr target;
  std::memcpy(&target, kTarget.octets.data(), sizeof target);
  for (int ttl : {1, 30, 255}) {
    SCOPED_TRACE(ttl);
    ASSERT_TRUE(s->Send(kTarget, 1, ttl).ok());
    EXPECT_EQ(state.lastTtl, ttl);
    EXPECT_EQ(state.lastData, "pathgauge");
    EXPECT_EQ(state.lastTo, target);
  }
  for (int ttl : {0, 256}) EXPECT_FALSE(s->Send(kTarget, 1, ttl).ok()) << ttl;
  completeAll(state);
}

// Completions waiting together come in one read, oldest first, as many as the caller has room
// for; one that comes later joins them within the gathering time.
TEST(IcmpApiCompletion, ReadGathersAnswers) {
  FakeState state;
  std::unique_ptr<ProbeSocket> s = socketOver(state);
  for (uint16_t seq : {1, 2, 3}) ASSERT_TRUE(s->Send(kTarget, seq, 64).ok());
  completeAll(state);
  Answer out[2];
  const SteadyTime soon = SystemClock().Now() + milliseconds(2000);
  Result<size_t> n = s->Read(out, soon, milliseconds(5000));  // ends once `out` is full
  ASSERT_TRUE(n.ok()) << n.error().message;
  ASSERT_EQ(*n, 2u);
  EXPECT_EQ(out[0].seq, 1);
  EXPECT_EQ(out[1].seq, 2);

  ASSERT_TRUE(s->Send(kTarget, 4, 64).ok());
  std::thread later([&state] {
    std::this_thread::sleep_for(milliseconds(50));
    completeAll(state);
  });
  n = s->Read(out, soon, milliseconds(5000));
  later.join();
  ASSERT_TRUE(n.ok()) << n.error().message;
  ASSERT_EQ(*n, 2u);
  EXPECT_EQ(out[0].seq, 3);
  EXPECT_EQ(out[1].seq, 4);
}

// EndGather ends a read's gathering at once with the answers it has; with none under way it says
// so, and the next read gathers again.
TEST(IcmpApiCompletion, EndGatherEndsTheGatheringWithItsAnswers) {
  FakeState state;
  std::unique_ptr<ProbeSocket> s = socketOver(state);
  EXPECT_FALSE(s->EndGather()) << "a cut before any read";
  ASSERT_TRUE(s->Send(kTarget, 1, 64).ok());
  completeAll(state);
  ASSERT_TRUE(s->Send(kTarget, 2, 64).ok());  // no answer until the end
  Answer out[4];
  std::promise<Result<size_t>> done;
  std::future<Result<size_t>> gathering = done.get_future();
  std::thread reader([&] {
    done.set_value(s->Read(out, SystemClock().Now() + milliseconds(2000), std::chrono::hours(1)));
  });
  const SteadyTime giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool cut = false;
  while (!(cut = s->EndGather()) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_TRUE(cut) << "no gathering to cut";
  const bool ended = gathering.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the gathering outlasted EndGather";
  if (!ended) s->Close();
  reader.join();
  const Result<size_t> n = gathering.get();
  ASSERT_TRUE(n.ok()) << n.error().message;
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(out[0].seq, 1);
  EXPECT_FALSE(s->EndGather()) << "a cut with no read under way";

  completeAll(state);  // the second probe's answer
  ASSERT_TRUE(s->Send(kTarget, 3, 64).ok());
  std::thread later([&state] {
    std::this_thread::sleep_for(milliseconds(50));
    completeAll(state);
  });
  const Result<size_t> next =
      s->Read(out, SystemClock().Now() + milliseconds(2000), milliseconds(300));
  later.join();
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(*next, 2u) << "the next read gathers again";
}

// The round-trip time runs from the send to the completion; the read's deadline is on the
// tracer's clock, however far that is from the system's; Close ends reads, even one without a
// deadline, and sends.
TEST(IcmpApiCompletion, RoundTripTimeDeadlineAndClose) {
  FakeState state;
  FakeClock clock;
  ProbeSocketSettings settings;
  settings.clock = &clock;
  std::unique_ptr<ProbeSocket> s = socketOver(state, settings);
  const SteadyTime before = std::chrono::steady_clock::now();
  ASSERT_TRUE(s->Send(kTarget, 9, 64).ok());
  std::this_thread::sleep_for(milliseconds(30));
  completeAll(state);
  Answer a;
  Result<size_t> n = s->Read(std::span(&a, 1), clock.Now() + milliseconds(2000), {});
  const Duration elapsed = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(n.ok()) << n.error().message;
  ASSERT_TRUE(a.rtt);
  EXPECT_GE(*a.rtt, milliseconds(30));
  EXPECT_LE(*a.rtt, elapsed);

  for (Duration left : {Duration(0), Duration(milliseconds(20))}) {
    n = s->Read(std::span(&a, 1), clock.Now() + left, milliseconds(5));
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(IsTimeout(n.error()));
  }
  ASSERT_TRUE(s->Send(kTarget, 10, 64).ok());
  std::thread closer([&s] {
    std::this_thread::sleep_for(milliseconds(50));
    s->Close();
  });
  n = s->Read(std::span(&a, 1), SteadyTime::max(), {});  // no deadline at all
  closer.join();
  ASSERT_FALSE(n.ok());
  EXPECT_FALSE(IsTimeout(n.error()));
  EXPECT_FALSE(s->Send(kTarget, 11, 64).ok());
  completeAll(state);
}

size_t threadsOfThisProcess() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  size_t n = 0;
  for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  }
  CloseHandle(snap);
  return n;
}

// Requests that nobody answers pile up to a bound, beyond which sends fail (the tracer takes
// them back); the threads that wait for them end once they have nothing to wait for.
TEST(IcmpApiCompletion, InFlightAndWaitingThreadsAreBounded) {
  const size_t before = threadsOfThisProcess();
  if (before == 0) PG_CANNOT_RUN("no thread snapshot on this system");
  FakeState state;
  std::unique_ptr<ProbeSocket> s = socketOver(state);
  size_t accepted = 0;
  for (int i = 0; i < 1100; ++i) {
    if (s->Send(kTarget, static_cast<uint16_t>(i + 1), 64).ok()) ++accepted;
  }
  EXPECT_EQ(accepted, 1024u);
  const size_t busy = threadsOfThisProcess();
  EXPECT_LE(busy, before + 17);
  EXPECT_GE(busy, before + 16);

  state.script.replies = 0;
  state.script.status = kIpReqTimedOut;
  completeAll(state);
  // Idle waiters end within about 2 s; a send looks for ended ones and joins them.
  size_t after = busy;
  for (int i = 0; i < 50 && after > before + 1; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    ASSERT_TRUE(s->Send(kTarget, 1, 64).ok());
    completeAll(state);
    after = threadsOfThisProcess();
  }
  EXPECT_LE(after, before + 1) << "one waiter at most for the last probe";
}

}  // namespace
}  // namespace pathgauge

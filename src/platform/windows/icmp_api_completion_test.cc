// The socket over a fake of the ICMP helper API: every way a request can end, as the API reports
// it, against what the tracer then sees.
#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/icmp_message.h"
#include "platform/windows/icmp_api.h"
#include "platform/windows/icmp_api_reply.h"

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
  DWORD lastTimeoutMs = 0;
};

class FakeIcmpApi final : public IcmpApi {
 public:
  explicit FakeIcmpApi(FakeState& s) : s_(s) {}

  DWORD SendEcho(HANDLE event, IPAddr, void*, WORD, IP_OPTION_INFORMATION*, void* reply,
                 DWORD replySize, DWORD timeoutMs, DWORD* lastError) override {
    const Script& sc = s_.script;
    s_.lastTimeoutMs = timeoutMs;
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
    if (sc.atOnce || (sc.sendRc != 0 && sc.sendRc != ERROR_IO_PENDING)) {
      SetEvent(event);
    } else {
      s_.waiting.push_back(event);
    }
    *lastError = sc.sendRc != 0 ? ERROR_SUCCESS : ERROR_IO_PENDING;  // as SystemIcmpApi gives it
    return sc.sendRc;
  }

  DWORD ParseReplies(void*, DWORD, DWORD* lastError) override {
    *lastError = s_.script.parseError;
    return s_.script.replies;
  }

 private:
  FakeState& s_;
};

std::vector<uint8_t> echoRequest(uint16_t seq) {
  const uint8_t data[] = {'p', 'a', 't', 'h', 'g', 'a', 'u', 'g', 'e'};
  return *EncodeEcho(kIcmpEchoRequest, 0x4242, seq, data);
}

void completeAll(FakeState& s) {
  for (HANDLE e : s.waiting) SetEvent(e);
  s.waiting.clear();
}

// What the tracer sees of one request: "failed send", "nothing", or "<type>/<code> from <addr>".
std::string seen(FakeState& state, IcmpSocket& s, uint16_t seq) {
  if (!s.SendTo(echoRequest(seq), kTarget).ok()) return "failed send";
  completeAll(state);
  std::vector<uint8_t> buf(1500);
  (void)s.SetReadDeadline(std::chrono::steady_clock::now() + milliseconds(150));
  Result<Received> got = s.Receive(buf);
  if (!got.ok()) return IsTimeout(got.error()) ? "nothing" : "error " + got.error().message;
  Result<IcmpMessage> m = ParseIcmp(std::span(buf).first(got->size));
  if (!m.ok()) return "unparsable";
  // The tracer matches by the numbers in the reply, or in the request it quotes.
  const size_t at = m->type == kIcmpEchoReply ? 4 : 8 + 20 + 4;
  const std::span<const uint8_t> msg = std::span(buf).first(got->size);
  if (msg.size() < at + 4 || ReadBe16(msg, at) != 0x4242 || ReadBe16(msg, at + 2) != seq) {
    return "someone else's";
  }
  return std::to_string(m->type) + "/" + std::to_string(m->code) + " from " +
         got->from.ip.ToString();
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
      {"echo reply", late(1, kIpSuccess, kTarget, 0), "0/0 from 198.18.3.2"},
      {"echo reply, 64-bit record", wide, "0/0 from 198.18.3.2"},
      {"ttl expired in transit", late(1, kIpTtlExpiredTransit, kRouter, 0), "11/0 from 198.18.1.1"},
      {"ttl expired in reassembly", late(1, kIpTtlExpiredReassem, kRouter, 0),
       "11/1 from 198.18.1.1"},
      {"net unreachable", late(1, kIpDestNetUnreachable, kRouter, 0), "3/0 from 198.18.1.1"},
      {"host unreachable", late(1, kIpDestHostUnreachable, kRouter, 0), "3/1 from 198.18.1.1"},
      {"protocol unreachable", late(1, kIpDestProtUnreachable, kTarget, 0), "3/2 from 198.18.3.2"},
      {"port unreachable", late(1, kIpDestPortUnreachable, kTarget, 0), "3/3 from 198.18.3.2"},
      {"packet too big", late(1, kIpPacketTooBig, kRouter, 0), "3/4 from 198.18.1.1"},
      {"answer seen before the call returned", atOnce(1, kIpTtlExpiredTransit, kRouter, 0),
       "11/0 from 198.18.1.1"},
      {"answer of a call that finished at once", sync, "11/0 from 198.18.1.1"},
      {"answer of a call that gave ERROR_IO_PENDING as its result", pendingAsResult,
       "11/0 from 198.18.1.1"},
      // No reply, or none from a responder: the sweeper decides.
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
      // IPv6's messages, as ICMPV6_ECHO_REPLY documents them; those without an IPv4 code take
      // the nearest, and Parameter Problem in any form is no answer, as above.
      {"destination unreachable", late(1, IP_DEST_UNREACHABLE, kRouter, 0), "3/1 from 198.18.1.1"},
      {"destination scope mismatch", late(1, IP_DEST_SCOPE_MISMATCH, kRouter, 0),
       "3/1 from 198.18.1.1"},
      {"time exceeded", late(1, IP_TIME_EXCEEDED, kRouter, 0), "11/0 from 198.18.1.1"},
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
  std::unique_ptr<IcmpSocket> s = NewIcmpApiSocket(std::make_unique<FakeIcmpApi>(state));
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

TEST(IcmpApiCompletion, TheApiWaitsForTheTracersTimeoutAndAMargin) {
  FakeState state;
  state.script.replies = 0;
  state.script.status = kIpReqTimedOut;
  std::unique_ptr<IcmpSocket> s = NewIcmpApiSocket(std::make_unique<FakeIcmpApi>(state));
  struct Case {
    std::optional<milliseconds> timeout;
    DWORD want;
  };
  for (const Case& c : {Case{std::nullopt, 4000}, Case{milliseconds(15000), 16000},
                        Case{milliseconds(0), 1000}, Case{milliseconds(-5), 1000}}) {
    SCOPED_TRACE(c.want);
    if (c.timeout) s->ExpectAnswersWithin(*c.timeout);
    ASSERT_TRUE(s->SendTo(echoRequest(1), kTarget).ok());
    EXPECT_EQ(state.lastTimeoutMs, c.want);
  }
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
  if (before == 0) GTEST_SKIP() << "no thread snapshot on this system";
  FakeState state;
  std::unique_ptr<IcmpSocket> s = NewIcmpApiSocket(std::make_unique<FakeIcmpApi>(state));
  size_t accepted = 0;
  for (int i = 0; i < 1100; ++i) {
    if (s->SendTo(echoRequest(static_cast<uint16_t>(i + 1)), kTarget).ok()) ++accepted;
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
    ASSERT_TRUE(s->SendTo(echoRequest(1), kTarget).ok());
    completeAll(state);
    after = threadsOfThisProcess();
  }
  EXPECT_LE(after, before + 1) << "one waiter at most for the last probe";
}

}  // namespace
}  // namespace pathgauge

#include "platform/icmp_message.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testing/bytes.h"
#include "testing/packets.h"

namespace pathgauge {
namespace {

namespace pk = packets;

// A view and not a copy: the text must outlive the span. The size comes from the string_view, so a
// literal's closing zero is left out.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Copies into a vector because std::span has no operator==; this way EXPECT_EQ compares contents.
std::vector<uint8_t> Vec(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

TEST(InternetChecksum, KnownValues) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    uint16_t want;
  };
  // The result is the complement of the folded sum. Nothing sums to 0, giving 0xffff; a lone 0x01
  // counts as 0x0100, giving 0xfeff; 0xffff + 0x0001 is 0x10000, which folds to 0x0001 and gives
  // 0xfffe.
  const Case cases[] = {
      // RFC 1071, section 3: the words sum to 0xddf2.
      {"rfc1071", {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x220d},
      {"empty", {}, 0xffff},
      {"odd byte is the high half", {0x01}, 0xfeff},
      {"carry folds back in", {0xff, 0xff, 0x00, 0x01}, 0xfffe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InternetChecksum(c.in), c.want);
  }
}

TEST(InternetChecksum, RealMessagesVerify) {
  // A message with its checksum in place sums to zero: the kernel's Echo Reply and the router's
  // messages (odd and even lengths), and the IPv4 headers in front of them.
  const std::span<const uint8_t> cases[] = {
      pk::kEchoRequest,
      pk::kEchoReply,
      pk::kTimeExceeded,
      pk::kDestUnreachable,
      pk::kTimeExceededQuotedOptions,
      std::span<const uint8_t>(pk::kTimeExceededIp).first(20),
      std::span<const uint8_t>(pk::kTimeExceededIp).subspan(28, 20),  // the quoted header
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // These cases carry no names, so the trace shows the index into the list above.
    SCOPED_TRACE(i);
    EXPECT_EQ(InternetChecksum(cases[i]), 0);
  }
}

TEST(EncodeEcho, MatchesRealBytes) {
  // The probe exactly as it went on the wire, and the Echo Reply the kernel made for it.
  Result<std::vector<uint8_t>> req =
      EncodeEcho(kIcmpEchoRequest, pk::kProbeId, pk::kProbeSeq, pk::kProbeData);
  ASSERT_TRUE(req.ok()) << req.error().message;
  EXPECT_EQ(*req, Vec(pk::kEchoRequest));

  // Same fields as the request but for the type, so the first word falls from 0x0800 to 0 and the
  // checksum must change with it.
  Result<std::vector<uint8_t>> rep =
      EncodeEcho(kIcmpEchoReply, pk::kProbeId, pk::kProbeSeq, pk::kProbeData);
  ASSERT_TRUE(rep.ok()) << rep.error().message;
  EXPECT_EQ(*rep, Vec(pk::kEchoReply));
}

TEST(EncodeEcho, ExtremeFieldsAndOddLength) {
  // By hand: 0x0800 + 0xffff + 0xfffe + 0x7800 ('x' padded) folds to 0x7fff; checksum 0x8000.
  Result<std::vector<uint8_t>> m = EncodeEcho(kIcmpEchoRequest, 0xffff, 0xfffe, Bytes("x"));
  ASSERT_TRUE(m.ok());
  // The zero that pads 'x' takes part in the sum alone; the message stays 9 bytes long.
  EXPECT_EQ(*m, (std::vector<uint8_t>{0x08, 0x00, 0x80, 0x00, 0xff, 0xff, 0xff, 0xfe, 'x'}));
}

TEST(EncodeEcho, RejectsOtherTypes) {
  for (uint8_t type : {kIcmpDestUnreachable, kIcmpTimeExceeded, uint8_t{13}}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(EncodeEcho(type, 1, 1, pk::kProbeData).ok());
  }
}

// The error messages expect `id` and `seq` to be 0: the second half of their header is no echo
// field, and the probe's own numbers sit deeper, in the quoted packet.
TEST(ParseIcmp, RealMessages) {
  struct Case {
    const char* name;
    std::span<const uint8_t> in;
    uint8_t type, code;
    uint16_t id, seq;
    size_t bodyOffset;  // where the body starts in `in`
  };
  const Case cases[] = {
      {"echo reply", pk::kEchoReply, 0, 0, pk::kProbeId, pk::kProbeSeq, 8},
      {"echo request", pk::kEchoRequest, 8, 0, pk::kProbeId, pk::kProbeSeq, 8},
      {"time exceeded", pk::kTimeExceeded, 11, 0, 0, 0, 8},
      {"dest unreachable, host", pk::kDestUnreachable, 3, 1, 0, 0, 8},
      {"time exceeded, quoted options", pk::kTimeExceededQuotedOptions, 11, 0, 0, 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<IcmpMessage> m = ParseIcmp(c.in);
    ASSERT_TRUE(m.ok()) << m.error().message;
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->code, c.code);
    EXPECT_EQ(m->id, c.id);
    EXPECT_EQ(m->seq, c.seq);
    // Compares addresses, not contents: the body must be a view into the input, so it is valid
    // just as long as the caller's buffer.
    EXPECT_EQ(m->body.data(), c.in.data() + c.bodyOffset);
    EXPECT_EQ(m->body.size(), c.in.size() - c.bodyOffset);
  }
}

// The least length depends on the type. Echo Reply, Time Exceeded and Destination Unreachable need
// 8 bytes; the others here pass with fewer, and their body then starts after 4. So the 5-byte Echo
// Request has a body of 1 byte, while a full one has its body at 8.
TEST(ParseIcmp, ShortMessages) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    bool ok;
    size_t bodySize;
  };
  const Case cases[] = {
      {"empty", {}, false, 0},
      {"three bytes", {0, 0, 0}, false, 0},
      {"reply without its echo fields", {0, 0, 0, 0, 0x30, 0x39, 0x01}, false, 0},
      {"time exceeded without unused word", {11, 0, 0, 0}, false, 0},
      {"dest unreachable, 7 bytes", {3, 3, 0, 0, 0, 0, 0}, false, 0},
      {"time exceeded quoting nothing", {11, 0, 0, 0, 0, 0, 0, 0}, true, 0},
      {"other type, header only", {13, 0, 0, 0}, true, 0},
      {"other type, body after 4 bytes", {5, 1, 0, 0, 198, 18, 0, 1}, true, 4},
      {"short echo request is not refused", {8, 0, 0, 0, 0x30}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly sized heap copies, so ASan sees any read past the end.
    const std::vector<uint8_t> buf = c.in;
    Result<IcmpMessage> m = ParseIcmp(buf);
    ASSERT_EQ(m.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(m->body.size(), c.bodySize);
    }
  }
}

TEST(ParseIcmp, EveryTruncationOfTimeExceeded) {
  for (size_t n = 0; n <= pk::kTimeExceeded.size(); ++n) {
    SCOPED_TRACE(n);
    // A fresh vector of `n` bytes for each length, so a read past the cut leaves the allocation
    // instead of finding the rest of the packet.
    const std::vector<uint8_t> buf(pk::kTimeExceeded.data(), pk::kTimeExceeded.data() + n);
    Result<IcmpMessage> m = ParseIcmp(buf);
    // Eight bytes is the whole ICMP header: at n = 8 the parse succeeds with an empty body, at 7
    // it fails.
    ASSERT_EQ(m.ok(), n >= 8);
    if (!m.ok()) continue;
    EXPECT_EQ(m->type, 11);
    EXPECT_EQ(m->body.data(), buf.data() + 8);
    EXPECT_EQ(m->body.size(), n - 8);
  }
}

// The echo fields fill bytes 4 to 7, so from 8 bytes on `id` and `seq` must be right however much
// of the data is cut off.
TEST(ParseIcmp, EveryTruncationOfEchoReply) {
  for (size_t n = 0; n <= pk::kEchoReply.size(); ++n) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> buf(pk::kEchoReply.data(), pk::kEchoReply.data() + n);
    Result<IcmpMessage> m = ParseIcmp(buf);
    ASSERT_EQ(m.ok(), n >= 8);
    if (!m.ok()) continue;
    EXPECT_EQ(m->id, pk::kProbeId);
    EXPECT_EQ(m->seq, pk::kProbeSeq);
    EXPECT_EQ(m->body.size(), n - 8);
  }
}

TEST(StripIpv4Header, HeaderLengths) {
  std::vector<uint8_t> withOptions = Vec(pk::kEchoReplyIp);
  // The low half of the first byte counts 4-byte words: 6 * 4 = 24. Total length and header
  // checksum keep their old values, and the result is still expected to run to the end of the
  // input.
  withOptions[0] = 0x46;  // 24 bytes: NOP, NOP, NOP, end of options
  withOptions.insert(withOptions.begin() + 20, {0x01, 0x01, 0x01, 0x00});
  std::vector<uint8_t> ihl4 = Vec(pk::kEchoReplyIp);
  // 4 * 4 = 16, less than the 20 bytes of the fixed header, so it is refused though the input is
  // long enough.
  ihl4[0] = 0x44;
  std::vector<uint8_t> ihl0 = Vec(pk::kEchoReplyIp);
  ihl0[0] = 0x40;
  // 15 words need 60 bytes; this is one short, and its twin below fits exactly and leaves an empty
  // message.
  std::vector<uint8_t> ihl15(59, 0);
  ihl15[0] = 0x4f;
  std::vector<uint8_t> ihl15Exact(60, 0);
  ihl15Exact[0] = 0x4f;

  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    bool ok;
    size_t skipped;
  };
  const Case cases[] = {
      {"20-byte header", Vec(pk::kEchoReplyIp), true, 20},
      {"24-byte header", withOptions, true, 24},
      {"header length 16", ihl4, false, 0},
      {"header length 0", ihl0, false, 0},
      {"60-byte header, 59 bytes", ihl15, false, 0},
      {"60-byte header and nothing else", ihl15Exact, true, 60},
      {"header only", Vec(std::span<const uint8_t>(pk::kEchoReplyIp).first(20)), true, 20},
      {"empty", {}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::span<const uint8_t>> icmp = StripIpv4Header(c.in);
    ASSERT_EQ(icmp.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(icmp->data(), c.in.data() + c.skipped);
    EXPECT_EQ(icmp->size(), c.in.size() - c.skipped);
  }
  // The table checks where the view starts and its size; this checks that the bytes behind the
  // options are the reply itself.
  Result<std::span<const uint8_t>> reply = StripIpv4Header(withOptions);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(Vec(*reply), Vec(pk::kEchoReply));
}

TEST(StripIpv4Header, EveryTruncation) {
  for (size_t n = 0; n <= pk::kTimeExceededIp.size(); ++n) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> buf(pk::kTimeExceededIp.begin(), pk::kTimeExceededIp.begin() + n);
    Result<std::span<const uint8_t>> icmp = StripIpv4Header(buf);
    // The header here is 20 bytes long, so at n = 20 the result is an empty span and not an error.
    ASSERT_EQ(icmp.ok(), n >= 20);
    if (icmp.ok()) {
      EXPECT_EQ(icmp->size(), n - 20);
    }
  }
}

TEST(ParseAnswer, OnlyAnswersToOurIdentifier) {
  const Ipv4 router{pk::kRouter};
  std::vector<uint8_t> otherId = Vec(pk::kEchoReply);
  otherId[5] ^= 1;
  std::vector<uint8_t> quotesOtherId = Vec(pk::kTimeExceeded);
  quotesOtherId[33] ^= 1;
  std::vector<uint8_t> quotesReply = Vec(pk::kTimeExceeded);
  quotesReply[28] = kIcmpEchoReply;
  std::vector<uint8_t> quotedHeader16 = Vec(pk::kTimeExceeded);
  quotedHeader16[8] = 0x44;
  std::vector<uint8_t> redirect = Vec(pk::kTimeExceeded);
  redirect[0] = 5;
  std::vector<uint8_t> unreachableCode13 = Vec(pk::kDestUnreachable);
  unreachableCode13[1] = 13;
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::optional<AnswerKind> want;
  };
  const Case cases[] = {
      {"echo reply", Vec(pk::kEchoReply), AnswerKind::kEchoReply},
      {"time exceeded", Vec(pk::kTimeExceeded), AnswerKind::kTimeExceeded},
      {"destination unreachable", Vec(pk::kDestUnreachable), AnswerKind::kUnreachable},
      {"unreachable of another code", unreachableCode13, AnswerKind::kUnreachable},
      {"quoted header with options", Vec(pk::kTimeExceededQuotedOptions),
       AnswerKind::kTimeExceeded},
      {"only the quoted echo header", Vec(std::span(pk::kTimeExceeded).first(36)),
       AnswerKind::kTimeExceeded},
      {"quote cut inside the echo header", Vec(std::span(pk::kTimeExceeded).first(35)),
       std::nullopt},
      {"echo reply, another identifier", otherId, std::nullopt},
      {"time exceeded quoting another identifier", quotesOtherId, std::nullopt},
      {"time exceeded quoting no echo request", quotesReply, std::nullopt},
      {"quoted header under 20 bytes", quotedHeader16, std::nullopt},
      {"our own echo request", Vec(pk::kEchoRequest), std::nullopt},
      {"another type (redirect)", redirect, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Answer> a = ParseAnswer(c.in, pk::kProbeId, router);
    ASSERT_EQ(a.has_value(), c.want.has_value());
    if (!a) continue;
    EXPECT_EQ(*a, (Answer{pk::kProbeSeq, *c.want, router, std::nullopt}));
  }
}

TEST(ParseRouterError, TheErrorQueuesTypeAndOurRequest) {
  const Ipv4 router{pk::kRouter};
  const std::vector<uint8_t> probe = Vec(pk::kEchoRequest);
  std::vector<uint8_t> reply = probe;
  reply[0] = kIcmpEchoReply;
  struct Case {
    const char* name;
    uint8_t type;
    std::vector<uint8_t> echo;
    uint16_t id;
    std::optional<AnswerKind> want;
  };
  const Case cases[] = {
      {"time exceeded", kIcmpTimeExceeded, probe, pk::kProbeId, AnswerKind::kTimeExceeded},
      {"unreachable", kIcmpDestUnreachable, probe, pk::kProbeId, AnswerKind::kUnreachable},
      {"only the echo header", kIcmpTimeExceeded, Vec(std::span(probe).first(8)), pk::kProbeId,
       AnswerKind::kTimeExceeded},
      {"cut inside the echo header", kIcmpTimeExceeded, Vec(std::span(probe).first(7)),
       pk::kProbeId, std::nullopt},
      {"another identifier", kIcmpTimeExceeded, probe, pk::kProbeId + 1, std::nullopt},
      {"not an echo request", kIcmpTimeExceeded, reply, pk::kProbeId, std::nullopt},
      {"another type (parameter problem)", 12, probe, pk::kProbeId, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Answer> a = ParseRouterError(c.type, c.echo, c.id, router);
    ASSERT_EQ(a.has_value(), c.want.has_value());
    if (!a) continue;
    EXPECT_EQ(*a, (Answer{pk::kProbeSeq, *c.want, router, std::nullopt}));
  }
}

}  // namespace
}  // namespace pathgauge

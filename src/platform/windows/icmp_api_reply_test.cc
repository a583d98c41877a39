/*
 * Checks the byte work between the ICMP helper API and the tracer, with no socket and no API call.
 * Hand-built reply records go through ReadReplyRecord(), which must find the address and status in
 * either pointer width. For the rest, a made-up completion goes through MeaningOf() and its result
 * through RebuildAnswer(); where the content matters, the bytes are parsed again with ParseIcmp()
 * and compared with the request. The cases share only the target address and the helper that
 * encodes the request.
 */
#include "platform/windows/icmp_api_reply.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/icmp_message.h"

namespace pathgauge {
namespace {

const Ipv4 kDst{{198, 18, 3, 2}};

// An 8-byte Echo header and 9 data bytes, 17 in all. The bytes of the identifier and sequence
// number all differ, so a swap of bytes or fields would show.
std::vector<uint8_t> request() {
  const uint8_t data[] = {'p', 'a', 't', 'h', 'g', 'a', 'u', 'g', 'e'};
  return *EncodeEcho(kIcmpEchoRequest, 0x1234, 0x0507, data);
}

void putLe(std::vector<uint8_t>& b, size_t at, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A reply record as the documentation lays it out: Address, Status, RoundTripTime, DataSize,
// Reserved, then the data pointer and the options (TTL, TOS, flags, size, options pointer), the
// pointers 4 bytes wide in an ICMP_ECHO_REPLY32 and 8, on their own alignment, in a 64-bit
// ICMP_ECHO_REPLY.
std::vector<uint8_t> record(size_t pointerWidth, Ipv4 from, uint32_t status) {
  const size_t options = 16 + pointerWidth;
  // Rounds up to the pointer's own alignment. Width 4: options at 20, plus 4 is 24, already
  // aligned, so the record is 28 bytes. Width 8: options at 24, plus 4 is 28, rounded up to 32, so
  // it is 40.
  const size_t optionsData = (options + 4 + pointerWidth - 1) / pointerWidth * pointerWidth;
  std::vector<uint8_t> b(optionsData + pointerWidth + 16, 0xEE);  // 0xEE: echoed data after it
  std::copy(from.octets.begin(), from.octets.end(), b.begin());
  putLe(b, 4, status, 4);
  putLe(b, 8, 7, 4);    // round-trip time, ms
  putLe(b, 12, 16, 2);  // data size
  putLe(b, 14, 0, 2);   // reserved
  // With width 4 only the low half, 0x12345678, is written.
  putLe(b, 16, 0x00007FF612345678ull, pointerWidth);
  b[options] = 61;  // TTL
  b[options + 1] = b[options + 2] = b[options + 3] = 0;
  putLe(b, optionsData, 0, pointerWidth);
  return b;
}

TEST(ReadReplyRecord, BothLayoutsGiveTheSameAddressAndStatus) {
  const Ipv4 from{{198, 18, 2, 1}};
  for (size_t width : {4u, 8u}) {
    SCOPED_TRACE(width);
    const std::vector<uint8_t> b = record(width, from, kIpTtlExpiredTransit);
    EXPECT_EQ(b.size(), width == 4 ? 28u + 16 : 40u + 16) << "the documented record sizes";
    std::optional<ReplyRecord> r = ReadReplyRecord(b);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->address, from);
    EXPECT_EQ(r->status, kIpTtlExpiredTransit);
  }
  const std::vector<uint8_t> cut = record(4, from, 0);
  // The status fills bytes 4 to 7, so seven bytes cut off its last one.
  EXPECT_FALSE(ReadReplyRecord(std::span(cut).first(7)));
}

TEST(RebuildAnswer, EchoReplyCarriesOurNumbersAndData) {
  const std::vector<uint8_t> req = request();
  std::vector<uint8_t> out(1500);
  const size_t n =
      RebuildAnswer(MeaningOf({1, kIpSuccess, Ipv4{{198, 18, 3, 2}}, 0}), req, kDst, out);
  ASSERT_EQ(n, req.size());
  // The unused tail must go first, or its zeros would be parsed as echoed data.
  out.resize(n);
  Result<IcmpMessage> m = ParseIcmp(out);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->type, kIcmpEchoReply);
  EXPECT_EQ(m->id, 0x1234);
  EXPECT_EQ(m->seq, 0x0507);
  EXPECT_EQ(std::vector<uint8_t>(m->body.begin(), m->body.end()),
            std::vector<uint8_t>(req.begin() + 8, req.end()));
  EXPECT_EQ(InternetChecksum(out), 0) << "a valid checksum sums to zero";
}

TEST(RebuildAnswer, RouterErrorsQuoteOurRequest) {
  const std::vector<uint8_t> req = request();
  for (unsigned long status :
       {kIpTtlExpiredTransit, kIpTtlExpiredReassem, kIpDestNetUnreachable, kIpDestHostUnreachable,
        kIpDestProtUnreachable, kIpDestPortUnreachable, kIpPacketTooBig}) {
    SCOPED_TRACE(status);
    // The responder's address differs from kDst, so the check of the quoted destination shows that
    // it comes from the `dst` argument.
    const CompletionMeaning meaning = MeaningOf({1, status, Ipv4{{198, 18, 1, 1}}, 0});
    std::vector<uint8_t> out(1500);
    out.resize(RebuildAnswer(meaning, req, kDst, out));
    Result<IcmpMessage> m = ParseIcmp(out);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->type, meaning.type);
    EXPECT_EQ(m->code, meaning.code);
    // The quote: a 20-byte IPv4 header to the target, then our Echo Request as sent.
    ASSERT_EQ(m->body.size(), 20 + req.size());
    // Version 4 and a header length of 5 words of 4 bytes, hence the 20 above.
    EXPECT_EQ(m->body[0], 0x45);
    EXPECT_EQ(std::vector<uint8_t>(m->body.begin() + 16, m->body.begin() + 20),
              std::vector<uint8_t>(kDst.octets.begin(), kDst.octets.end()));
    // Offset 24 is the 20-byte IP header plus 4, where the Echo header keeps its identifier; the
    // sequence number follows at 26.
    EXPECT_EQ(ReadBe16(m->body, 24), 0x1234);
    EXPECT_EQ(ReadBe16(m->body, 26), 0x0507);
  }
}

TEST(RebuildAnswer, NothingButAnAnswerToAnEchoRequest) {
  const std::vector<uint8_t> req = request();
  const CompletionMeaning echo = MeaningOf({1, kIpSuccess, kDst, 0});
  std::vector<uint8_t> out(1500);
  EXPECT_EQ(RebuildAnswer(MeaningOf({0, kIpReqTimedOut, {}, kIpReqTimedOut}), req, kDst, out), 0u);
  EXPECT_EQ(RebuildAnswer(echo, std::span(req).first(7), kDst, out), 0u);
  std::vector<uint8_t> reply = req;
  reply[0] = kIcmpEchoReply;
  EXPECT_EQ(RebuildAnswer(echo, reply, kDst, out), 0u);
}

TEST(RebuildAnswer, ACutBufferGetsOnlyWhatFits) {
  const std::vector<uint8_t> req = request();
  // An error's own header and the quoted IP header take 8 + 20 = 28 bytes, so these sizes end
  // before, at and just after that boundary.
  for (size_t size : {0u, 8u, 27u, 28u, 30u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> out(size);  // exactly this big, so an overrun is caught
    EXPECT_LE(RebuildAnswer(MeaningOf({1, kIpTtlExpiredTransit, kDst, 0}), req, kDst, out), size);
    EXPECT_LE(RebuildAnswer(MeaningOf({1, kIpSuccess, kDst, 0}), req, kDst, out), size);
  }
}

}  // namespace
}  // namespace pathgauge

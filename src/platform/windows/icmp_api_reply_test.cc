#include "platform/windows/icmp_api_reply.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/icmp_message.h"

namespace pathgauge {
namespace {

const Ipv4 kDst{{198, 18, 3, 2}};

std::vector<uint8_t> request() {
  const uint8_t data[] = {'p', 'a', 't', 'h', 'g', 'a', 'u', 'g', 'e'};
  return *EncodeEcho(kIcmpEchoRequest, 0x1234, 0x0507, data);
}

TEST(RebuildFromApiStatus, SuccessIsAnEchoReplyWithOurNumbers) {
  const std::vector<uint8_t> req = request();
  const uint8_t echoed[] = {'p', 'a', 't', 'h'};  // what came back, not what went out
  std::vector<uint8_t> out(1500);
  const size_t n = RebuildFromApiStatus(kIpSuccess, req, kDst, echoed, out);
  ASSERT_EQ(n, 12u);
  out.resize(n);
  Result<IcmpMessage> m = ParseIcmp(out);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->type, kIcmpEchoReply);
  EXPECT_EQ(m->id, 0x1234);
  EXPECT_EQ(m->seq, 0x0507);
  EXPECT_EQ(std::vector<uint8_t>(m->body.begin(), m->body.end()),
            std::vector<uint8_t>(std::begin(echoed), std::end(echoed)));
  EXPECT_EQ(InternetChecksum(out), 0) << "a valid checksum sums to zero";
}

TEST(RebuildFromApiStatus, RouterErrorsQuoteOurRequest) {
  struct Case {
    unsigned long status;
    uint8_t type;
    uint8_t code;
  };
  const Case cases[] = {
      {kIpTtlExpiredTransit, kIcmpTimeExceeded, 0},
      {kIpTtlExpiredReassem, kIcmpTimeExceeded, 1},
      {kIpDestNetUnreachable, kIcmpDestUnreachable, 0},
      {kIpDestHostUnreachable, kIcmpDestUnreachable, 1},
      {kIpDestProtUnreachable, kIcmpDestUnreachable, 2},
      {kIpDestPortUnreachable, kIcmpDestUnreachable, 3},
      {kIpPacketTooBig, kIcmpDestUnreachable, 4},
  };
  const std::vector<uint8_t> req = request();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::vector<uint8_t> out(1500);
    out.resize(RebuildFromApiStatus(c.status, req, kDst, {}, out));
    Result<IcmpMessage> m = ParseIcmp(out);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->code, c.code);
    // The quote: a 20-byte IPv4 header to the target, then our Echo Request as sent.
    ASSERT_EQ(m->body.size(), 20 + req.size());
    EXPECT_EQ(m->body[0], 0x45);
    EXPECT_EQ(std::vector<uint8_t>(m->body.begin() + 16, m->body.begin() + 20),
              std::vector<uint8_t>(kDst.octets.begin(), kDst.octets.end()));
    EXPECT_EQ(ReadBe16(m->body, 24), 0x1234);
    EXPECT_EQ(ReadBe16(m->body, 26), 0x0507);
  }
}

TEST(RebuildFromApiStatus, NoMessageWhereTheNetworkSentNone) {
  const std::vector<uint8_t> req = request();
  std::vector<uint8_t> out(1500);
  for (unsigned long status :
       {kIpReqTimedOut, 11001ul /* buffer too small */, 11018ul /* bad destination */, 12345ul}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(RebuildFromApiStatus(status, req, kDst, {}, out), 0u);
  }
  // A success can only answer an Echo Request with its header.
  EXPECT_EQ(RebuildFromApiStatus(kIpSuccess, std::span(req).first(7), kDst, {}, out), 0u);
  std::vector<uint8_t> reply = req;
  reply[0] = kIcmpEchoReply;
  EXPECT_EQ(RebuildFromApiStatus(kIpSuccess, reply, kDst, {}, out), 0u);
}

TEST(RebuildFromApiStatus, ACutBufferGetsOnlyWhatFits) {
  const std::vector<uint8_t> req = request();
  for (size_t size : {0u, 8u, 27u, 28u, 30u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> out(size);  // exactly this big, so an overrun is caught
    EXPECT_LE(RebuildFromApiStatus(kIpTtlExpiredTransit, req, kDst, {}, out), size);
    EXPECT_LE(RebuildFromApiStatus(kIpSuccess, req, kDst, std::span(req).subspan(8), out), size);
  }
}

}  // namespace
}  // namespace pathgauge

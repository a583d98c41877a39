#include "platform/windows/icmp_api_reply.h"

#include <gtest/gtest.h>

#include <vector>

namespace pathgauge {
namespace {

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

}  // namespace
}  // namespace pathgauge

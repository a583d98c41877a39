#include "platform/linux/lookup_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pathgauge {
namespace {

const Ipv4 kAsked{{198, 18, 0, 7}};

LookupMessage bytes(std::initializer_list<int> head, const std::string& tail = "") {
  LookupMessage m;
  for (int b : head) m.push_back(static_cast<uint8_t>(b));
  m.insert(m.end(), tail.begin(), tail.end());
  return m;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

TEST(LookupCodec, ReverseAnswersThatAreNotWellFormedAreFailedLookups) {
  struct Case {
    const char* what;
    LookupMessage msg;
    std::string want;  // the names, joined; "" for a failed lookup
  };
  const std::string ctl = "evil\x1b]0;owned\a";
  const Case cases[] = {
      {"a name", EncodeReverseAnswer(1, kAsked, "r1.test"), "r1.test"},
      {"no name", EncodeReverseAnswer(1, kAsked, std::nullopt), ""},
      // Control bytes are the display's to escape, as those of a name from the hosts file.
      {"control bytes in the name", EncodeReverseAnswer(1, kAsked, ctl), ctl},
      {"a name of 255 bytes", EncodeReverseAnswer(1, kAsked, std::string(255, 'a')),
       std::string(255, 'a')},
      {"a name of 256 bytes", bytes({0x81, 0, 0, 0, 1, 198, 18, 0, 7}, std::string(256, 'a')), ""},
      {"10 KB", bytes({0x81, 0, 0, 0, 1, 198, 18, 0, 7}, std::string(10240, 'a')), ""},
      {"a NUL in the name", bytes({0x81, 0, 0, 0, 1, 198, 18, 0, 7}, std::string("a\0b", 3)), ""},
      {"another address", EncodeReverseAnswer(1, Ipv4{{198, 18, 0, 8}}, "r1.test"), ""},
      {"truncated in the address", bytes({0x81, 0, 0, 0, 1, 198, 18}), ""},
      {"truncated in the id", bytes({0x81, 0, 0}), ""},
      {"empty", bytes({}), ""},
      {"a forward answer", EncodeForwardAnswer(1, {"198.18.0.7"}), ""},
      {"an unknown kind", bytes({0x99, 0, 0, 0, 1, 198, 18, 0, 7}, "r1.test"), ""},
      {"a request", EncodeReverseRequest(1, kAsked), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(joined(DecodeReverseAnswer(c.msg, kAsked)), c.want);
  }
}

TEST(LookupCodec, ForwardAnswersReadAsTheResolverWordsThem) {
  const std::string host = "nosuch.invalid";
  const std::string bad = "lookup \"nosuch.invalid\": no valid answer from the lookup helper";
  struct Case {
    const char* what;
    LookupMessage msg;
    std::string want;  // the addresses joined, or the error's message
  };
  const Case cases[] = {
      {"addresses in order", EncodeForwardAnswer(2, {"198.18.0.9", "::1", "198.18.0.1"}),
       "198.18.0.9 ::1 198.18.0.1"},
      {"an error", EncodeForwardError(2, "Name or service not known"),
       "lookup \"nosuch.invalid\": Name or service not known"},
      {"an error with control bytes, as the helper sends it", EncodeForwardError(2, "a\x1b[2Jb"),
       "lookup \"nosuch.invalid\": a?[2Jb"},
      {"an error with control bytes", bytes({0x83, 0, 0, 0, 2}, "a\x1b[2Jb"), bad},
      {"an error of 256 bytes", bytes({0x83, 0, 0, 0, 2}, std::string(256, 'e')), bad},
      {"an empty error", bytes({0x83, 0, 0, 0, 2}), bad},
      {"no address", bytes({0x82, 0, 0, 0, 2}), bad},
      {"a length past the end", bytes({0x82, 0, 0, 0, 2, 10}, "198.18"), bad},
      {"a zero length", bytes({0x82, 0, 0, 0, 2, 0}), bad},
      {"a text that is no address", bytes({0x82, 0, 0, 0, 2, 5}, "evil\x1b"), bad},
      {"too many addresses",
       [] {
         LookupMessage m = bytes({0x82, 0, 0, 0, 2});
         for (size_t i = 0; i <= kMaxAddresses; ++i) {
           m.push_back(3);
           m.insert(m.end(), {'1', '.', '2'});
         }
         return m;
       }(),
       bad},
      {"10 KB", bytes({0x82, 0, 0, 0, 2}, std::string(10240, '1')), bad},
      {"a reverse answer", EncodeReverseAnswer(2, kAsked, "r1.test"), bad},
      {"an unknown kind", bytes({0x7f, 0, 0, 0, 2, 3}, "1.2"), bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::vector<std::string>> got = DecodeForwardAnswer(c.msg, host);
    EXPECT_EQ(got.ok() ? joined(*got) : got.error().message, c.want);
  }
}

TEST(LookupCodec, RequestsRoundTripAndOthersAreRefused) {
  std::optional<LookupRequest> r = DecodeRequest(EncodeReverseRequest(0x01020304, kAsked));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, kReverseRequest);
  EXPECT_EQ(r->id, 0x01020304u);
  EXPECT_EQ(r->addr, kAsked);
  r = DecodeRequest(EncodeForwardRequest(9, "target.test"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, kForwardRequest);
  EXPECT_EQ(r->host, "target.test");
  EXPECT_EQ(AnswerId(EncodeReverseAnswer(0xfffffffe, kAsked, "x")), 0xfffffffeu);
  EXPECT_EQ(AnswerId(EncodeReverseRequest(1, kAsked)), std::nullopt);

  for (const LookupMessage& m : {bytes({1, 0, 0, 0, 1, 198, 18, 0}), bytes({2, 0, 0, 0, 1}),
                                 bytes({2, 0, 0, 0, 1}, std::string(kMaxHostTextBytes + 1, 'a')),
                                 bytes({3, 0, 0, 0, 1, 198, 18, 0, 7}), bytes({1, 0})}) {
    EXPECT_FALSE(DecodeRequest(m).has_value());
  }
}

// What the helper sends is always what the tracer takes: the limits are applied on both sides.
TEST(LookupCodec, TheHelperNeverSendsWhatTheTracerRefuses) {
  EXPECT_TRUE(
      DecodeReverseAnswer(EncodeReverseAnswer(1, kAsked, std::string(256, 'a')), kAsked).empty());
  std::vector<std::string> many(kMaxAddresses + 5, "198.18.0.1");
  many.insert(many.begin(), "not an address!");
  Result<std::vector<std::string>> got = DecodeForwardAnswer(EncodeForwardAnswer(1, many), "h");
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->size(), kMaxAddresses);
  got = DecodeForwardAnswer(EncodeForwardError(1, std::string(1000, 'x')), "h");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "lookup \"h\": " + std::string(kMaxReasonBytes, 'x'));
}

}  // namespace
}  // namespace pathgauge

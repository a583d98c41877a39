#include "platform/ipv4.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pathgauge {
namespace {

std::string Show(const std::optional<Ipv4>& ip) { return ip ? ip->ToString() : "none"; }

TEST(Ipv4, ParseTakesOnlyStrictDottedQuads) {
  struct Case {
    std::string_view in;
    std::string_view want;  // "none" when refused
  };
  const Case cases[] = {
      {"198.18.0.1", "198.18.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.1.1.1", "none"},
      {"1.2.3.1000", "none"},
      {"01.2.3.4", "none"},  // leading zero
      {"1.2.3.00", "none"},
      {"1.2.3", "none"},
      {"1.2.3.4.5", "none"},
      {"1..3.4", "none"},
      {"1.2.3.4.", "none"},
      {".1.2.3", "none"},
      {"1.2.3.4 ", "none"},
      {"+1.2.3.4", "none"},
      {"0x1.2.3.4", "none"},
      {"", "none"},
      {"::ffff:1.2.3.4", "none"},  // Parse is IPv4 only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Show(Ipv4::Parse(c.in)), c.want);
  }
}

TEST(Ipv4, ParseIpTakesMappedIpv6Too) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"198.18.5.6", "198.18.5.6"},
      {"::ffff:198.18.0.9", "198.18.0.9"},
      {"::FFFF:c612:a", "198.18.0.10"},  // the same kind, written in hex
      {"::1", "none"},
      {"::198.18.0.1", "none"},  // IPv4-compatible, not mapped
      {"2001:db8::1", "none"},
      {"fe80::1%lo", "none"},
      {"::ffff:1.2.3.4%eth0", "none"},
      {"1.2.3.4%eth0", "none"},
      {"localhost", "none"},
      {"", "none"},
      {"0000:0000:0000:0000:0000:ffff:0102:0304:0000", "none"},  // too long for any address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Show(Ipv4::ParseIp(c.in)), c.want);
  }
}

TEST(Ipv4, ToStringWritesEveryOctet) {
  // Each octet in one, two and three digits, with the zeros inside and at the end that a
  // digit-by-digit writer can drop.
  const struct {
    Ipv4 ip;
    const char* want;
  } cases[] = {
      {Ipv4{{198, 19, 255, 0}}, "198.19.255.0"},       {Ipv4{{0, 0, 0, 0}}, "0.0.0.0"},
      {Ipv4{{255, 255, 255, 255}}, "255.255.255.255"}, {Ipv4{{1, 10, 100, 9}}, "1.10.100.9"},
      {Ipv4{{101, 110, 20, 209}}, "101.110.20.209"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ip.ToString(), c.want);
}

}  // namespace
}  // namespace pathgauge

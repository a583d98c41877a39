#include "platform/resolver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/lookup_text.h"

namespace pathgauge {
namespace {

// No query is made for these, so they hold without any name service.
TEST(SystemResolver, LiteralsAndMalformedAddresses) {
  Resolver& r = SystemResolver();
  EXPECT_EQ(Show(r.LookupHost("198.18.0.7")), "198.18.0.7");
  EXPECT_EQ(Show(r.LookupHost("::1")), "::1");
  EXPECT_EQ(Show(r.LookupHost("fe80::1%1")), "fe80::1%1");
  EXPECT_EQ(Show(r.LookupHost("")), "error: lookup \"\": no such host");
  EXPECT_EQ(Show(r.LookupAddr("198.18.0.256")),
            "error: lookup \"198.18.0.256\": unrecognized address");
}

// Through Winsock, which must have been started: the hosts file names the loopback address.
TEST(SystemResolver, ReverseLookupOfLoopback) {
  Result<std::vector<std::string>> names = SystemResolver().LookupAddr("127.0.0.1");
  ASSERT_TRUE(names.ok()) << names.error().message;
  ASSERT_EQ(names->size(), 1u);
  EXPECT_FALSE(names->front().empty());
}

}  // namespace
}  // namespace pathgauge

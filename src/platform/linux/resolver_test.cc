#include "platform/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "testing/lookup_text.h"
#include "testing/netns.h"

namespace pathgauge {
namespace {

Result<std::vector<std::string>> Sorted(Result<std::vector<std::string>> r) {
  if (r.ok()) std::sort(r.value().begin(), r.value().end());
  return r;
}

// The hosts file that Debian's installer writes: localhost is both 127.0.0.1 and ::1, so the
// order of a forward lookup's answers is the resolver's to choose.
constexpr char kDebianHosts[] =
    "127.0.0.1\tlocalhost\n"
    "127.0.1.1\tdebian\n"
    "\n"
    "# The following lines are desirable for IPv6 capable hosts\n"
    "::1     localhost ip6-localhost ip6-loopback\n"
    "ff02::1 ip6-allnodes\n"
    "ff02::2 ip6-allrouters\n";

// Runs `lookup` in a child inside a fresh, empty network namespace (not even loopback is up) and
// gives what it returned. Nothing there can reach a name server, so no query leaves the machine
// whatever the host's configuration; the hosts file above answers.
NetnsOutcome InFreshNetns(const std::function<std::string()>& lookup) {
  NetnsSetup setup;
  setup.loopback = false;
  setup.hosts = kDebianHosts;
  // The child hands back what the lookup gave, and passes whatever it was.
  return RunInNewNetns(setup, [&lookup] {
    std::string out = "=";
    out += lookup();
    return out;
  });
}

TEST(SystemResolver, LiteralsNeedNoQuery) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"198.18.0.1", "198.18.0.1"},
      {"::1", "::1"},
      {"::ffff:198.18.0.1", "::ffff:198.18.0.1"},  // kept as written
      {"fe80::1%lo", "fe80::1%lo"},                // a zone is allowed on IPv6
      {"", "error: lookup \"\": no such host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Show(SystemResolver().LookupHost(c.in)), c.want);
  }
  EXPECT_EQ(&SystemResolver(), &SystemResolver());
}

TEST(SystemResolver, LooksUpWithoutLeavingTheMachine) {
  PG_REQUIRE_ROOT("for a throwaway network namespace");
  struct Case {
    std::function<std::string()> lookup;
    std::string wantPrefix;
  };
  const Case cases[] = {
      // Sorted: the resolver may well put ::1 first.
      {[] { return Show(Sorted(SystemResolver().LookupHost("localhost"))); }, "127.0.0.1"},
      {[] { return Show(SystemResolver().LookupHost("nosuch.invalid")); },
       "error: lookup \"nosuch.invalid\": "},
      // A name with control bytes: the message repeats it quoted, never raw.
      {[] { return Show(SystemResolver().LookupHost("evil\x1b]0;owned\a\x1b[2J.invalid")); },
       R"(error: lookup "evil\x1b]0;owned\a\x1b[2J.invalid": )"},
      {[] { return Show(SystemResolver().LookupAddr("127.0.0.1")); }, "localhost"},
      {[] { return Show(SystemResolver().LookupAddr("198.18.0.1")); },
       "error: lookup \"198.18.0.1\": "},
      {[] { return Show(SystemResolver().LookupAddr("no-address")); },
       "error: lookup \"no-address\": unrecognized address"},
      {[] { return Show(SystemResolver().LookupAddr("198.18.0.1\x1b[2J\xc2\x9b")); },
       R"(error: lookup "198.18.0.1\x1b[2J\u009b": unrecognized address)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantPrefix);
    const NetnsOutcome o = InFreshNetns(c.lookup);
    if (!o.ran) PG_CANNOT_RUN(o.text);
    ASSERT_EQ(o.text.substr(0, 1), "=") << o.text;
    const std::string got = o.text.substr(1);
    EXPECT_EQ(got.substr(0, c.wantPrefix.size()), c.wantPrefix) << got;
    if (c.wantPrefix.back() == ' ') {
      EXPECT_GT(got.size(), c.wantPrefix.size()) << "no reason given";
    }
  }
}

TEST(SystemResolver, HostListHasNoDuplicates) {
  PG_REQUIRE_ROOT("for a throwaway network namespace");
  const NetnsOutcome o =
      InFreshNetns([] { return Show(SystemResolver().LookupHost("localhost")); });
  if (!o.ran) PG_CANNOT_RUN(o.text);
  ASSERT_EQ(o.text.substr(0, 1), "=") << o.text;
  const std::string got = o.text.substr(1);
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t comma; (comma = got.find(',', start)) != std::string::npos; start = comma + 1) {
    parts.push_back(got.substr(start, comma - start));
  }
  parts.push_back(got.substr(start));
  std::vector<std::string> sorted = parts;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << got;
}

}  // namespace
}  // namespace pathgauge

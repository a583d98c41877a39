// The channel's two ends over a real socketpair: the tracer's resolver against the helper's
// answers (on a thread, or in a process of its own that is then killed), and against a helper
// that answers with anything but a well-formed answer.
#include "platform/linux/lookup_channel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_resolver.h"

namespace pathgauge {
namespace {

std::string names(const Result<std::vector<std::string>>& r) {
  if (!r.ok()) return "failed";
  std::string out;
  for (const std::string& s : r.value()) out += (out.empty() ? "" : " ") + s;
  return out;
}

// A socketpair: first() is the tracer's end, which the resolver takes; second() the helper's.
class Channel {
 public:
  Channel() {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Channel() {
    if (fds_[1] >= 0) close(fds_[1]);
  }
  int first() const { return fds_[0]; }
  int second() const { return fds_[1]; }
  void CloseHelperEnd() {
    close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

std::vector<LookupRequest> readRequests(int fd, size_t n) {
  std::vector<LookupRequest> out;
  uint8_t buf[kMaxLookupMessageBytes + 1];
  while (out.size() < n) {
    const ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    if (auto r = DecodeRequest(std::span<const uint8_t>(buf, static_cast<size_t>(got)))) {
      out.push_back(*r);
    }
  }
  return out;
}

// The name the helper's resolver gives 198.18.0.`i`.
std::string nameOf(int i) {
  std::string n = "r";
  n += std::to_string(i);
  n += ".test";
  return n;
}

FakeResolver& namedResolver() {
  static FakeResolver* r = [] {
    auto* f = new FakeResolver;
    for (int i = 1; i <= 8; ++i) {
      f->SetAddr("198.18.0." + std::to_string(i), std::vector<std::string>{nameOf(i)});
    }
    f->SetHost("target.test", std::vector<std::string>{"198.18.0.9", "::1"});
    f->SetHost("nosuch.invalid", MakeError("lookup \"nosuch.invalid\": Name or service not known"));
    return f;
  }();
  return *r;
}

// Eight lookups under way at once; the helper takes them all before it answers, last first, so
// each answer must find its own asker.
TEST(LookupChannel, ConcurrentLookupsEachGetTheirOwnAnswer) {
  Channel ch;
  ASSERT_GE(ch.first(), 0);
  std::unique_ptr<Resolver> resolver = NewChannelResolver(ch.first());
  std::thread helper([&] {
    std::vector<LookupRequest> requests = readRequests(ch.second(), 8);
    std::reverse(requests.begin(), requests.end());
    for (const LookupRequest& r : requests) {
      const LookupMessage m = AnswerRequest(r, namedResolver());
      (void)!send(ch.second(), m.data(), m.size(), 0);
    }
  });
  std::vector<std::string> got(8);
  std::vector<std::thread> askers;
  askers.reserve(8);
  for (int i = 0; i < 8; ++i) {
    askers.emplace_back(
        [&, i] { got[i] = names(resolver->LookupAddr("198.18.0." + std::to_string(i + 1))); });
  }
  for (std::thread& t : askers) t.join();
  helper.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], nameOf(i + 1));
}

// Whatever comes back that is not the answer to the question is a failed lookup; a helper that
// says nothing and closes its end fails every lookup, then and later.
TEST(LookupChannel, AHostileOrSilentHelperGivesFailedLookups) {
  struct Case {
    const char* what;
    std::function<LookupMessage(const LookupRequest&)> answer;
  };
  const Ipv4 other{{198, 18, 0, 99}};
  const Case cases[] = {
      {"a wrong address",
       [&](const LookupRequest& r) { return EncodeReverseAnswer(r.id, other, "x"); }},
      {"a wrong id",
       [](const LookupRequest& r) { return EncodeReverseAnswer(r.id + 1, r.addr, "x"); }},
      {"10 KB",
       [](const LookupRequest& r) {
         LookupMessage m = EncodeReverseAnswer(r.id, r.addr, "x");
         m.resize(10240, 'a');
         return m;
       }},
      {"an unknown kind",
       [](const LookupRequest& r) {
         LookupMessage m = EncodeReverseAnswer(r.id, r.addr, "x");
         m[0] = 0x7f;
         return m;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Channel ch;
    std::unique_ptr<Resolver> resolver = NewChannelResolver(ch.first());
    std::thread helper([&] {
      for (const LookupRequest& r : readRequests(ch.second(), 1)) {
        const LookupMessage m = c.answer(r);
        (void)!send(ch.second(), m.data(), m.size(), 0);
      }
      // Then the end of the channel, for the asker still waiting on a message for someone else.
      ch.CloseHelperEnd();
    });
    EXPECT_EQ(names(resolver->LookupAddr("198.18.0.7")), "failed");
    helper.join();
    EXPECT_EQ(names(resolver->LookupAddr("198.18.0.7")), "failed");
  }
}

TEST(LookupChannel, ForwardLookupsAndTheirErrorsReadAsTheResolversDo) {
  Channel ch;
  std::unique_ptr<Resolver> resolver = NewChannelResolver(ch.first());
  std::thread helper([&] {
    for (int i = 0; i < 2; ++i) {
      for (const LookupRequest& r : readRequests(ch.second(), 1)) {
        const LookupMessage m = AnswerRequest(r, namedResolver());
        (void)!send(ch.second(), m.data(), m.size(), 0);
      }
    }
  });
  EXPECT_EQ(names(resolver->LookupHost("target.test")), "198.18.0.9 ::1");
  Result<std::vector<std::string>> bad = resolver->LookupHost("nosuch.invalid");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "lookup \"nosuch.invalid\": Name or service not known");
  helper.join();
  // Answered at this end, with no helper asked.
  EXPECT_EQ(names(resolver->LookupHost("198.18.0.1")), "198.18.0.1");
  ASSERT_FALSE(resolver->LookupHost("").ok());
  EXPECT_EQ(resolver->LookupHost("").error().message, "lookup \"\": no such host");
}

// The helper as the program runs it, in a process of its own with a few threads; once it is
// killed every lookup fails at once, and no lookup starts it again.
TEST(LookupChannel, ARealHelperProcessAnswersUntilItIsKilled) {
  Channel ch;
  ASSERT_GE(ch.first(), 0);
  FakeResolver& answers = namedResolver();
  const pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    close(ch.first());
    ServeLookups(ch.second(), answers, 3);
  }
  ch.CloseHelperEnd();
  std::unique_ptr<Resolver> resolver = NewChannelResolver(ch.first());
  EXPECT_EQ(names(resolver->LookupAddr("198.18.0.3")), "r3.test");
  EXPECT_EQ(names(resolver->LookupHost("target.test")), "198.18.0.9 ::1");
  EXPECT_EQ(names(resolver->LookupAddr("198.18.0.200")), "failed");  // no name there
  kill(helper, SIGKILL);
  int status = 0;
  waitpid(helper, &status, 0);
  EXPECT_EQ(names(resolver->LookupAddr("198.18.0.4")), "failed");
  Result<std::vector<std::string>> host = resolver->LookupHost("target.test");
  ASSERT_FALSE(host.ok());
  EXPECT_EQ(host.error().message, "lookup \"target.test\": no answer from the lookup helper");
}

// A helper that got the request and never answers: the asker waits (as it would on the C
// library's resolver), and closing the helper's end lets it go.
TEST(LookupChannel, TheChannelsEndReleasesAWaitingLookup) {
  Channel ch;
  std::unique_ptr<Resolver> resolver = NewChannelResolver(ch.first());
  std::string got;
  std::thread asker([&] { got = names(resolver->LookupAddr("198.18.0.5")); });
  EXPECT_EQ(readRequests(ch.second(), 1).size(), 1u);
  ch.CloseHelperEnd();
  asker.join();
  EXPECT_EQ(got, "failed");
}

}  // namespace
}  // namespace pathgauge

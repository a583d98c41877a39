// The run loop in this process, with the tracer's seams: how a run that cannot start ends.
#include "main/run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/fake_probe_socket.h"
#include "testing/fake_resolver.h"
#include "tracer/tracer.h"

namespace pathgauge {
namespace {

// The run ignores SIGPIPE for the process; programs the other tests start would inherit that.
class Run : public ::testing::Test {
 protected:
  void SetUp() override { sigaction(SIGPIPE, nullptr, &pipeAction_); }
  void TearDown() override { sigaction(SIGPIPE, &pipeAction_, nullptr); }

 private:
  struct sigaction pipeAction_ {};
};

TEST_F(Run, StartFailureEndsWithItsErrorAndStatusOne) {
  struct Case {
    const char* name;
    bool socketOpens;
    Result<void> drop;
    std::string wantErr;
  };
  const Case cases[] = {
      {"no socket", false, Ok(),
       "Error: cannot open ICMP socket (run as Administrator): socket: Operation not permitted\n"},
      {"rights cannot be dropped", true, MakeError("capset: Operation not permitted"),
       "Error: cannot drop privileges: capset: Operation not permitted\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResolver resolver;  // an address literal: never asked
    int drops = 0;
    TracerDeps deps;
    deps.resolver = &resolver;
    deps.openSocket = [&c](const ProbeSocketSettings& s) -> Result<std::unique_ptr<ProbeSocket>> {
      if (!c.socketOpens) return MakeError("socket: Operation not permitted");
      return std::unique_ptr<ProbeSocket>(std::make_unique<FakeProbeSocket>(s));
    };
    deps.dropPrivileges = [&]() {
      ++drops;
      return c.drop;
    };
    std::vector<std::string> args = {"pathgauge", "-i", "100", "198.18.0.5"};
    std::vector<char*> argv;
    argv.reserve(args.size());
    for (std::string& a : args) argv.push_back(a.data());

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = pathgauge::Run(static_cast<int>(argv.size()), argv.data(), deps);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, c.wantErr);
    EXPECT_EQ(out, "") << "the screen must not be cleared over the error";
    EXPECT_EQ(drops, 1);  // before the lookup, whether or not a socket opened
  }
}

}  // namespace
}  // namespace pathgauge

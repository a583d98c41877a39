#include "main/run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "main/options.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/signals.h"
#include "platform/ticker.h"
#include "tracer/tracer.h"

namespace pathgauge {
namespace {

constexpr Duration kRedrawPeriod = std::chrono::milliseconds(200);
constexpr char kClearScreen[] = "\033[2J\033[H";

// Write errors on either stream are ignored: there is nowhere left to report them.
void put(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

int Run(int argc, char** argv) { return Run(argc, argv, TracerDeps{}); }

int Run(int argc, char** argv, TracerDeps deps) {
  IgnoreBrokenPipe();  // a closed stdout or stderr must not end the run before its stop line
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParsedArgs parsed = ParseArgs(args);
  switch (parsed.outcome) {
    case ParsedArgs::Outcome::kHelp:
      put(stderr, UsageText());
      return parsed.status;
    case ParsedArgs::Outcome::kRejected:
      put(stderr, parsed.message + "\n" + UsageText());
      return parsed.status;
    case ParsedArgs::Outcome::kRun:
      break;
  }
  const Options& opt = parsed.options;
  if (opt.positional.empty()) {
    put(stderr, UsageText());
    return 1;
  }

  // The options parser keeps -i and -t small enough for this product not to overflow.
  Result<std::unique_ptr<Tracer>> built =
      NewTracer(opt.positional.front(), opt.maxHops, std::chrono::milliseconds(opt.intervalMs),
                std::chrono::milliseconds(opt.timeoutMs), std::move(deps));
  if (!built.ok()) {
    put(stderr, "Error: " + built.error().message + "\n");
    return 1;
  }
  // Never destroyed: the run ends in std::exit, which leaves this frame's objects alone.
  Tracer& tracer = **built;

  {
    // The tracer's threads inherit this mask, so SIGINT and SIGTERM can only ever be taken by
    // the watcher below. Until the watcher exists they keep their default effect here.
    SignalBlock block;
    Result<void> started = tracer.Start();
    if (!started.ok()) {
      put(stderr, "Error: " + started.error().message + "\n");
      return 1;
    }
  }

  // Static, so that the exit below still gives the terminal back.
  static ConsoleSession console;
  put(stdout, kClearScreen);
  SignalWatcher watcher;
  Ticker ticker(std::chrono::steady_clock::now(), kRedrawPeriod);
  for (;;) {
    int sig = watcher.WaitUntil(ticker.Next(std::chrono::steady_clock::now()));
    if (sig != 0) break;
    tracer.Render();  // writes and flushes one whole frame
  }

  tracer.Stop();
  put(stdout, std::string(kClearScreen) + "pathgauge stopped.\n");
  // The tracer's own threads end within a pacing step of Stop (the closed socket wakes the
  // receiver), so they are joined; the tracer itself is never destroyed, and reverse lookups,
  // which can take as long as the resolver likes, are detached and simply cut off by the exit.
  tracer.Join();
  std::exit(0);
}

}  // namespace pathgauge

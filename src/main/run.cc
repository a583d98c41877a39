#include "main/run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "display/frame.h"
#include "main/options.h"
#include "main/screen_writer.h"
#include "platform/console.h"
#include "platform/privileges.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "tracer/tracer.h"
#include "util/clock.h"

namespace pathgauge {
namespace {

constexpr Duration kRedrawPeriod = std::chrono::milliseconds(200);
// The longest a frame waits for the answers a read has taken to be recorded: far below the
// period, and far above the little work it waits for.
constexpr Duration kCatchUpLimit = std::chrono::milliseconds(10);
constexpr char kClearScreen[] = "\033[2J\033[H";
// From the signal to the end of the process, at most: time for the stop line to get out, and
// the run still ends well within a second when the output takes nothing.
constexpr Duration kStopGrace = std::chrono::milliseconds(800);
// The longest the end waits for the lookup helper to be gone, within the grace.
constexpr Duration kHelperEndWait = std::chrono::milliseconds(100);

void putErr(const std::string& s) { WriteStderr(s); }

}  // namespace

int Run(int argc, char** argv) { return Run(argc, argv, TracerDeps{}); }

int Run(int argc, char** argv, TracerDeps deps) {
  IgnoreBrokenPipe();  // a closed stdout or stderr must not end the run before its stop line
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParsedArgs parsed = ParseArgs(args);
  switch (parsed.outcome) {
    case ParsedArgs::Outcome::kHelp:
      putErr(UsageText());
      return parsed.status;
    case ParsedArgs::Outcome::kRejected:
      putErr(parsed.message + "\n" + UsageText());
      return parsed.status;
    case ParsedArgs::Outcome::kRun:
      break;
  }
  const Options& opt = parsed.options;
  if (opt.positional.empty()) {
    putErr(UsageText());
    return 1;
  }

  // Set up before anything starts, so that a terminal that cannot show the screen stops the run
  // at once; given back on every way out (explicitly before the exit below, which runs no
  // destructor).
  ConsoleSession console;
  if (!console.Failure().empty()) {
    putErr("Error: " + console.Failure() + "\n");
    return 1;
  }

  // The options parser keeps -i and -t small enough for this product not to overflow.
  Result<std::unique_ptr<Tracer>> built =
      NewTracer(opt.positional.front(), opt.maxHops, std::chrono::milliseconds(opt.intervalMs),
                std::chrono::milliseconds(opt.timeoutMs), std::move(deps));
  if (!built.ok()) {
    putErr("Error: " + built.error().message + "\n");
    return 1;
  }
  // Never destroyed: the run ends in EndProcess, which leaves every object alone.
  Tracer& tracer = **built;

  {
    // The tracer's threads inherit this mask, so SIGINT and SIGTERM can only ever be taken by
    // the watcher below. Until the watcher exists they keep their default effect here.
    SignalBlock block;
    Result<void> started = tracer.Start();
    if (!started.ok()) {
      putErr("Error: " + started.error().message + "\n");
      return 1;
    }
  }

  // Before the watcher, a signal still ends the process at once, so this write may block.
  WriteStdout(kClearScreen);
  SignalWatcher watcher;
  // Started after the watcher, so it inherits the blocked signals. Its thread draws the frames.
  // Each frame shows every answer that has arrived before it, those a read still gathers too.
  ScreenWriter screen(WriteStdout, ScreenTimer{.period = kRedrawPeriod, .draw = [&tracer] {
                                                 CatchUpAnswers(tracer, kCatchUpLimit);
                                                 return RenderFrame(tracer);
                                               }});
  // Named once every other thread has started: on Linux a thread's name is its last, and the
  // ones it starts after that keep its name.
  NameThisThread("pathgauge");
  // This thread only waits for the signal.
  while (watcher.WaitUntil(SteadyTime::max()) == 0) {
  }
  const SteadyTime stopBy = std::chrono::steady_clock::now() + kStopGrace;

  tracer.Stop();
  screen.Show(std::string(kClearScreen) + "pathgauge stopped.\n");
  screen.WaitWritten(stopBy);
  // A helper in the middle of a lookup ends at once too; the wait is for the kernel to have let
  // it go, so that no process of the run's user is left behind it.
  EndLookupHelper(std::min(kHelperEndWait, std::chrono::duration_cast<Duration>(
                                               stopBy - std::chrono::steady_clock::now())));
  console.Restore();
  // The process ends without waiting for any thread: the tracer's have been told to stop, a
  // reverse lookup may take as long as the resolver likes, and the screen writer may be stuck
  // in write() for good. Not std::exit: it would run destructors and flush stdio, and either
  // can wait on those threads or on the output. Nothing is left in stdio's buffers: the screen
  // never uses them, and standard error is unbuffered.
  EndProcess(0);
}

}  // namespace pathgauge

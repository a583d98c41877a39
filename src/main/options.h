// The command line: three integer options and a target, read the way the usage text describes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pathgauge {

struct Options {
  int64_t maxHops = 30;       // -m
  int64_t intervalMs = 1000;  // -i, milliseconds between rounds
  int64_t timeoutMs = 3000;   // -t, milliseconds before a probe counts as lost
  // Everything after the options; the first is the target, the rest are ignored.
  std::vector<std::string> positional;
};

// What the parser decided. It prints nothing: the run loop writes `message` and the usage text.
struct ParsedArgs {
  enum class Outcome { kRun, kHelp, kRejected };
  Outcome outcome = Outcome::kRun;
  Options options;      // meaningful for kRun
  std::string message;  // kRejected: the one line to print before the usage, without newline
  int status = 0;       // exit status for kHelp (0) and kRejected (2)
};

// `args` are the arguments after the program name.
ParsedArgs ParseArgs(std::span<const std::string> args);

// The usage text, byte for byte, ending in a newline.
std::string UsageText();

}  // namespace pathgauge

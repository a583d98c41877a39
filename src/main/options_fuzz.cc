// The command line from arbitrary bytes: NUL separates the arguments, as it does in argv. Every
// argument also goes through Quote, which error messages use to show what the user typed.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "main/options.h"
#include "util/quote.h"

namespace pathgauge {
namespace {

// Length of the well-formed UTF-8 sequence at `s[i]`, or 0.
size_t utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  const uint8_t c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// A quoted text is a terminal-safe literal: quotes at both ends, well-formed UTF-8 with no raw
// C0, DEL or C1 control in between, and every inner quotation mark escaped.
void checkQuoted(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') __builtin_trap();
  const std::string_view inner = q.substr(1, q.size() - 2);
  bool escaped = false;
  for (size_t i = 0; i < inner.size();) {
    const size_t n = utf8Length(inner, i);
    if (n == 0) __builtin_trap();
    const uint8_t c = static_cast<uint8_t>(inner[i]);
    if (c < 0x20 || c == 0x7F) __builtin_trap();
    if (c == 0xC2 && static_cast<uint8_t>(inner[i + 1]) <= 0x9F) __builtin_trap();
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      __builtin_trap();
    }
    i += n;
  }
  if (escaped) __builtin_trap();  // a lone backslash would escape the closing quote
}

void fuzzOne(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= all.size() && !all.empty()) {
    size_t end = all.find('\0', start);
    if (end == std::string_view::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }

  for (const std::string& arg : args) checkQuoted(Quote(arg));

  const ParsedArgs r = ParseArgs(args);
  switch (r.outcome) {
    case ParsedArgs::Outcome::kRun: {
      const Options& o = r.options;
      if (o.maxHops < 0 || o.maxHops > 255) __builtin_trap();
      // -i and -t become nanoseconds: they must survive the multiplication.
      constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1000000;
      if (o.intervalMs < -kMaxMs || o.intervalMs > kMaxMs) __builtin_trap();
      if (o.timeoutMs < -kMaxMs || o.timeoutMs > kMaxMs) __builtin_trap();
      if (o.positional.size() > args.size()) __builtin_trap();
      break;
    }
    case ParsedArgs::Outcome::kHelp:
      if (r.status != 0) __builtin_trap();
      break;
    case ParsedArgs::Outcome::kRejected:
      if (r.status != 2 || r.message.empty()) __builtin_trap();
      // One line, unless an argument of the user's brought the newline in.
      if (r.message.find('\n') != std::string::npos) {
        bool typed = false;
        for (const std::string& arg : args) typed = typed || arg.find('\n') != std::string::npos;
        if (!typed) __builtin_trap();
      }
      break;
  }
}

}  // namespace
}  // namespace pathgauge

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pathgauge::fuzzOne(data, size);
  return 0;
}

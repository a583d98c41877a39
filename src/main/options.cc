#include "main/options.h"

#include <limits>

#include "util/quote.h"

namespace pathgauge {
namespace {

enum class IntError { kNone, kParse, kRange };

uint8_t lower(char c) { return static_cast<uint8_t>(c) | 0x20; }

// Underscores may stand only between digits, or between a base prefix and a digit.
bool underscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// An unsigned literal with an optional base prefix. Only a well-formed literal can be out of
// range: a bad digit or a misplaced underscore after an overflow is still a parse error.
IntError parseUnsigned(std::string_view s, uint64_t* out) {
  if (s.empty()) return IntError::kParse;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    const uint8_t prefix = s.size() >= 3 ? lower(s[1]) : 0;
    base = prefix == 'b' ? 2 : prefix == 'x' ? 16 : 8;  // a leading zero alone means octal too
    s.remove_prefix(prefix == 'b' || prefix == 'o' || prefix == 'x' ? 2 : 1);
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const uint64_t cutoff = max / base + 1;
  bool underscores = false;
  bool overflow = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10u;
    } else {
      return IntError::kParse;
    }
    if (d >= base) return IntError::kParse;
    if (overflow) continue;  // the value is lost, but the rest must still be digits
    const uint64_t n1 = n * base + d;
    overflow = n >= cutoff || n1 < n * base;
    n = n1;
  }
  if (underscores && !underscoresOk(whole)) return IntError::kParse;
  if (overflow) return IntError::kRange;
  *out = n;
  return IntError::kNone;
}

IntError parseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return IntError::kParse;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  IntError e = parseUnsigned(s, &un);
  if (e != IntError::kNone) return e;
  const uint64_t limit = uint64_t{1} << 63;
  if (neg ? un > limit : un >= limit) return IntError::kRange;
  // Negating in unsigned arithmetic keeps -2^63 defined.
  *out = neg ? static_cast<int64_t>(~un + 1) : static_cast<int64_t>(un);
  return IntError::kNone;
}

struct Flag {
  std::string_view name;
  int64_t Options::*field;
  int64_t min;  // the range a value must lie in to be usable
  int64_t max;
};

// -m is a time-to-live and must fit in the IPv4 header's byte; -i and -t become nanoseconds
// and must survive the multiplication by 1,000,000.
constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1000000;
const Flag kFlags[] = {
    {"i", &Options::intervalMs, -kMaxMs, kMaxMs},
    {"m", &Options::maxHops, 0, 255},
    {"t", &Options::timeoutMs, -kMaxMs, kMaxMs},
};

ParsedArgs reject(std::string message) {
  ParsedArgs r;
  r.outcome = ParsedArgs::Outcome::kRejected;
  r.message = std::move(message);
  r.status = 2;
  return r;
}

}  // namespace

ParsedArgs ParseArgs(std::span<const std::string> args) {
  ParsedArgs r;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first positional; "-" is one too
    size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
      hyphens = 2;
    }
    std::string_view name = std::string_view(arg).substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') return reject("bad flag syntax: " + arg);
    ++i;

    bool hasValue = false;
    std::string_view value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const Flag* flag = nullptr;
    for (const Flag& f : kFlags) {
      if (f.name == name) flag = &f;
    }
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        r.outcome = ParsedArgs::Outcome::kHelp;
        r.status = 0;
        return r;
      }
      return reject("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i == args.size()) return reject("flag needs an argument: -" + std::string(name));
      value = args[i++];  // whatever it looks like, even "-5" or "--"
    }

    int64_t v = 0;
    IntError e = parseInt64(value, &v);
    if (e == IntError::kNone && (v < flag->min || v > flag->max)) e = IntError::kRange;
    if (e != IntError::kNone) {
      return reject("invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " +
                    (e == IntError::kParse ? "parse error" : "value out of range"));
    }
    r.options.*(flag->field) = v;
  }
  r.options.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string UsageText() {
  return "Usage: pathgauge [options] <target>\n"
         "\n"
         "Options:\n"
         "  -i int\n"
         "    \tprobe interval in milliseconds (default 1000)\n"
         "  -m int\n"
         "    \tmaximum hops (default 30)\n"
         "  -t int\n"
         "    \tprobe timeout in milliseconds (default 3000)\n"
         "\n"
         "Requires root (Linux/macOS) or Administrator (Windows).\n"
         "Recommended terminal width: 130+ columns.\n";
}

}  // namespace pathgauge

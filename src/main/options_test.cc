/*
 * Checks the command-line parser in-process: each table row's arguments go through ParseArgs, Show
 * flattens the result to one string, and that string is compared with the row's expected text. A
 * second test pins the usage text. Rows share no state, since every parse starts from a fresh
 * result, so they can be reordered or added freely. Within a row the argument order matters,
 * because parsing runs left to right and stops at the first help request or error.
 */
#include "main/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pathgauge {
namespace {

// One text per outcome, so a table row states everything the parser decided.
std::string Show(const ParsedArgs& p) {
  // Options are rendered only for kRun. A help result can still carry values stored before the
  // request: "-m 5 -h" returns with maxHops already 5, yet must read just "help 0".
  switch (p.outcome) {
    case ParsedArgs::Outcome::kHelp:
      return "help " + std::to_string(p.status);
    case ParsedArgs::Outcome::kRejected:
      return std::to_string(p.status) + " " + p.message;
    case ParsedArgs::Outcome::kRun:
      // Leaves the switch for the rendering below. Without a default label, compilers can warn
      // here when an enumerator is added.
      break;
  }
  std::string s = "m=" + std::to_string(p.options.maxHops) +
                  " i=" + std::to_string(p.options.intervalMs) +
                  " t=" + std::to_string(p.options.timeoutMs) + " [";
  // The separator precedes each element but the first, so no positionals give "[]" and two give
  // "[host|x]". Keep '|' out of positionals in the table, or different lists could render alike.
  for (size_t k = 0; k < p.options.positional.size(); ++k) {
    // The parentheses are needed: + binds tighter than ?:, so without them each element after the
    // first would shrink to a bare "|".
    s += (k ? "|" : "") + p.options.positional[k];
  }
  return s + "]";
}

TEST(ParseArgs, CommandLines) {
  struct Case {
    // Without the program name, as ParseArgs expects.
    std::vector<std::string> args;
    // Exactly what Show returns; for a rejection, the exit status, a space, then the message
    // without its newline.
    std::string want;
  };
  // Some values worked out: 0x1e is 16 + 14 = 30, and 036 is 3 * 8 + 6 = 30. 9223372036854 is the
  // int64 maximum divided by 1000000, rounded down, so one more is out of range for -i and -t.
  // 2^64 slips past the cutoff test in parseUnsigned, as 1844674407370955161 is just below it;
  // adding the last digit wraps to 0, and the smaller sum reveals the overflow. Nineteen nines fit
  // in uint64 but exceed 2^63 - 1, so parseInt64 refuses them. -2^63 passes parseInt64 and fails
  // only the flag's own minimum.
  const Case cases[] = {
      {{}, "m=30 i=1000 t=3000 []"},
      {{"host"}, "m=30 i=1000 t=3000 [host]"},
      {{"-m", "5", "--i=250", "--t", "10", "host", "x"}, "m=5 i=250 t=10 [host|x]"},
      {{"host", "-m", "5"}, "m=30 i=1000 t=3000 [host|-m|5]"},  // options end at the target
      {{"--", "-host"}, "m=30 i=1000 t=3000 [-host]"},
      {{"-m", "7", "--", "--", "a"}, "m=7 i=1000 t=3000 [--|a]"},  // only the first is dropped
      {{"-", "-m", "5"}, "m=30 i=1000 t=3000 [-|-m|5]"},           // lone hyphen: a positional
      {{"-m", "5", "-m", "9", "h"}, "m=9 i=1000 t=3000 [h]"},      // last value wins
      {{"-i", "-5", "h"}, "m=30 i=-5 t=3000 [h]"},                 // the next argument, whatever
      {{"-i", "--", "h"}, "2 invalid value \"--\" for flag -i: parse error"},
      // Integer literals.
      {{"-m=0x1e", "h"}, "m=30 i=1000 t=3000 [h]"},
      {{"-m", "036", "h"}, "m=30 i=1000 t=3000 [h]"},
      {{"-m=0o36", "-i=0B1010", "-t=0X_FF", "h"}, "m=30 i=10 t=255 [h]"},
      {{"-i=1_000", "-t=+0_7", "-m=0", "h"}, "m=0 i=1000 t=7 [h]"},
      {{"-i=-0x10", "-t=0", "-m=255", "h"}, "m=255 i=-16 t=0 [h]"},
      {{"-i=9223372036854", "-t=-9223372036854", "h"}, "m=30 i=9223372036854 t=-9223372036854 [h]"},
      {{"-m", "abc", "h"}, "2 invalid value \"abc\" for flag -m: parse error"},
      {{"-m="}, "2 invalid value \"\" for flag -m: parse error"},
      {{"-m", "1__0"}, "2 invalid value \"1__0\" for flag -m: parse error"},
      {{"-m", "_10"}, "2 invalid value \"_10\" for flag -m: parse error"},
      {{"-m", "10_"}, "2 invalid value \"10_\" for flag -m: parse error"},
      {{"-m", "0x"}, "2 invalid value \"0x\" for flag -m: parse error"},
      {{"-m", "08"}, "2 invalid value \"08\" for flag -m: parse error"},
      {{"-m", "0b12"}, "2 invalid value \"0b12\" for flag -m: parse error"},
      {{"-m", "+-5"}, "2 invalid value \"+-5\" for flag -m: parse error"},
      {{"-m", "-"}, "2 invalid value \"-\" for flag -m: parse error"},
      {{"-m", " 5"}, "2 invalid value \" 5\" for flag -m: parse error"},
      {{"-m", "1.5"}, "2 invalid value \"1.5\" for flag -m: parse error"},
      {{"-m", "a\tb"}, "2 invalid value \"a\\tb\" for flag -m: parse error"},
      // Ranges: int64 first, then what each option can use.
      {{"-i", "9223372036854775808"},
       "2 invalid value \"9223372036854775808\" for flag -i: value out of range"},
      // Only a well-formed literal is out of range; a bad character or underscore after the
      // digits have overflowed still makes it no literal at all.
      {{"-i", "99999999999999999999"},
       "2 invalid value \"99999999999999999999\" for flag -i: value out of range"},
      {{"-i", "99999999999999999999x"},
       "2 invalid value \"99999999999999999999x\" for flag -i: parse error"},
      {{"-i", "-99999999999999999999x"},
       "2 invalid value \"-99999999999999999999x\" for flag -i: parse error"},
      {{"-i", "18446744073709551616"},  // 2^64: the last digit carries past 64 bits
       "2 invalid value \"18446744073709551616\" for flag -i: value out of range"},
      {{"-i", "18446744073709551616_"},
       "2 invalid value \"18446744073709551616_\" for flag -i: parse error"},
      {{"-i", "9_999_999_999_999_999_999"},
       "2 invalid value \"9_999_999_999_999_999_999\" for flag -i: value out of range"},
      {{"-i", "9_999_999_999_999_999_999__9"},
       "2 invalid value \"9_999_999_999_999_999_999__9\" for flag -i: parse error"},
      {{"-t", "0x1_0000_0000_0000_0000"},
       "2 invalid value \"0x1_0000_0000_0000_0000\" for flag -t: value out of range"},
      {{"-t", "0x1_0000_0000_0000_0000g"},
       "2 invalid value \"0x1_0000_0000_0000_0000g\" for flag -t: parse error"},
      {{"-t", "0777777777777777777777777"},  // leading-zero octal, 72 bits
       "2 invalid value \"0777777777777777777777777\" for flag -t: value out of range"},
      {{"-t", "07777777777777777777777778"},
       "2 invalid value \"07777777777777777777777778\" for flag -t: parse error"},
      {{"-t", "0b1" + std::string(64, '0')},
       "2 invalid value \"0b1" + std::string(64, '0') + "\" for flag -t: value out of range"},
      {{"-t", "0b1" + std::string(64, '0') + "2"},
       "2 invalid value \"0b1" + std::string(64, '0') + "2\" for flag -t: parse error"},
      {{"-m", "0o1" + std::string(22, '0') + ".5"},
       "2 invalid value \"0o1" + std::string(22, '0') + ".5\" for flag -m: parse error"},
      {{"-i", "9223372036855"},
       "2 invalid value \"9223372036855\" for flag -i: value out of range"},
      {{"-t", "-9223372036855"},
       "2 invalid value \"-9223372036855\" for flag -t: value out of range"},
      {{"-t", "-9223372036854775808"},
       "2 invalid value \"-9223372036854775808\" for flag -t: value out of range"},
      {{"-m", "300", "host"}, "2 invalid value \"300\" for flag -m: value out of range"},
      {{"-m", "0x100"}, "2 invalid value \"0x100\" for flag -m: value out of range"},
      {{"-m", "-1"}, "2 invalid value \"-1\" for flag -m: value out of range"},
      // Names and syntax.
      {{"-x", "5", "host"}, "2 flag provided but not defined: -x"},
      {{"--max=3", "host"}, "2 flag provided but not defined: -max"},
      {{"-m5"}, "2 flag provided but not defined: -m5"},
      {{"-M", "5"}, "2 flag provided but not defined: -M"},
      {{"-m"}, "2 flag needs an argument: -m"},
      {{"host", "-m"}, "m=30 i=1000 t=3000 [host|-m]"},
      {{"---m", "5"}, "2 bad flag syntax: ---m"},
      {{"-=5"}, "2 bad flag syntax: -=5"},
      {{"--=5"}, "2 bad flag syntax: --=5"},
      {{"-h"}, "help 0"},
      {{"-help"}, "help 0"},
      {{"--help"}, "help 0"},
      {{"--h=yes", "host"}, "help 0"},
      {{"-m", "5", "-h", "-x"}, "help 0"},                    // stops at the help request
      {{"-x", "-h"}, "2 flag provided but not defined: -x"},  // left to right
      {{"-m", "300", "-m", "5"}, "2 invalid value \"300\" for flag -m: value out of range"},
  };
  for (const Case& c : cases) {
    std::string trace;
    // Quotes around each argument make blanks and argument boundaries visible: the row with " 5"
    // is traced as '-m' ' 5'.
    for (const std::string& a : c.args) trace += "'" + a + "' ";
    // Lasts until the end of the iteration, so a failure names only its own row.
    SCOPED_TRACE(trace);
    // EXPECT rather than ASSERT, so one failing row does not hide the ones after it.
    EXPECT_EQ(Show(ParseArgs(c.args)), c.want);
  }
}

// The text is spelled out again rather than shared, so any edit to UsageText, even to a tab or the
// final newline, fails until this copy is changed too. The defaults quoted in it (1000, 30, 3000)
// are plain text, not read from Options: changing a default there means editing both strings and
// the table rows above that show it.
TEST(UsageText, ByteForByte) {
  EXPECT_EQ(UsageText(),
            "Usage: pathgauge [options] <target>\n"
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
            "Recommended terminal width: 130+ columns.\n");
}

}  // namespace
}  // namespace pathgauge

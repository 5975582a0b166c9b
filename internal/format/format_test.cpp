/*
 * Tests the format library by comparing each result with a fixed expected text: Quote and Visible
 * over tables of escapes, Sprintf with the flags, widths and precisions whose expected texts
 * follow Go's fmt, SprintfArgs with run-time formats that must report mistakes in Go's notation,
 * ParseSpec and VerbFits at compile time, and the small text helpers. Every Sprintf call here also
 * passes the compile-time Check, so a format that does not match its arguments' kinds stops this
 * file from building rather than failing a test. Formats that are meant to be wrong therefore go
 * through SprintfArgs, which skips that check.
 */
#include "internal/format/format.h"

#include <gtest/gtest.h>

#include <limits>

namespace format {
namespace {

// Each case pairs an input with its expected quoted form, covering empty input, each named escape,
// control bytes, invalid bytes and characters that must stay unescaped.
TEST(FormatTest, QuoteTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"status\xe3\x80\x80", "\"status\\u3000\""},  // an ideographic space
      {"\xe2\x80\x82\xd8\x80", "\"\\u2002\\u0600\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// What a terminal is shown of outside text: Quote's escapes, no quotes.
TEST(FormatTest, VisibleTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"files (npx -y \"@org/x\") C:\\tools", "files (npx -y \"@org/x\") C:\\tools"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\x1b[2J\nnote: forged", "\\x1b[2J\\nnote: forged"},
      {"a\rb\tc\x7f\xe2\x80\xa8\xff", "a\\rb\\tc\\x7f\\u2028\\xff"},
  };
  // The failure message prints the input through Quote, so control bytes in a failing case are
  // shown escaped instead of being written raw to the output.
  for (const auto& c : cases) EXPECT_EQ(Visible(c.in), c.want) << Quote(c.in);
}

TEST(FormatTest, SprintfVerbs) {
  // The std::string holding two bytes prints as two lowercase hex digits per byte under %x, and %%
  // takes no argument, so five verbs match the five arguments.
  EXPECT_EQ(Sprintf("%s %v %d %q %x %%", "a", "b", -3, "c", std::string("\x01\xff")),
            "a b -3 \"c\" 01ff %");
  EXPECT_EQ(Sprintf("%x", 255), "ff");
  EXPECT_EQ(Sprintf("%v", true), "true");
  // With no arguments, Sprintf takes its empty-span branch instead of building an Arg array.
  EXPECT_EQ(Sprintf("no verbs"), "no verbs");
}

// Expected texts are what Go's fmt.Sprintf prints for the same format and
// arguments (Go's int, uint, float64, string and bool).
TEST(FormatTest, WidthsAndPrecisionsLikeGo) {
  // Each got is formatted when the array is built, so a format that does not fit its arguments
  // fails the build before any comparison runs.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("[%-15s][%.1f][%5d]", "abc", 1.25, 42), "[abc            ][1.2][   42]"},
      {Sprintf("[%-22s]", "claude"), "[claude                ]"},
      {Sprintf("[%-16s|%s]", "a", "b"), "[a               |b]"},
      {Sprintf("[%15s]", "abc"), "[            abc]"},
      {Sprintf("[%-3s]", "toolong"), "[toolong]"},
      {Sprintf("[%.2s]", "abcdef"), "[ab]"},
      {Sprintf("[%5.2s]", "abcdef"), "[   ab]"},
      {Sprintf("[%-4s]", "\xc3\xa9t\xc3\xa9"), "[\xc3\xa9t\xc3\xa9 ]"},  // widths count characters
      {Sprintf("[%.2s]", "\xc3\xa9t\xc3\xa9"), "[\xc3\xa9t]"},
      {Sprintf("[%05s]", "ab"), "[   ab]"},  // zeros never pad strings
      {Sprintf("[%5d][%-5d][%05d][%+d][% d]", 42, 42, 42, 42, 42), "[   42][42   ][00042][+42][ 42]"},
      {Sprintf("[%05d][%+05d][%-05d]", -42, 42, -42), "[-0042][+0042][-42  ]"},
      {Sprintf("[%.3d][%6.3d][%06.3d]", 7, 7, 7), "[007][   007][   007]"},
      {Sprintf("[%.0d][%3.0d]", 0, 0), "[][   ]"},
      {Sprintf("%d %d", std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()),
       "-9223372036854775808 18446744073709551615"},
      {Sprintf("[%x][%X][%08x][%#x][%#08x][%x]", 255, 255, 255u, 255, 255, -255), "[ff][FF][000000ff][0xff][0x000000ff][-ff]"},
      {Sprintf("[%o][%#o][%b][%c]", 8, 8, 5, 0x263A), "[10][010][101][\xe2\x98\xba]"},
      {Sprintf("[%x][%X][% x][%#x][%.1x][%6x]", "hi", "hi", "hi", "hi", "hi", "hi"),
       "[6869][6869][68 69][0x6869][68][  6869]"},
      {Sprintf("[%.1f][%.0f][%.0f][%.0f][%.2f]", 1.25, 2.5, 3.5, 0.4, 1.005), "[1.2][2][4][0][1.00]"},
      {Sprintf("[%f][%8.3f][%-8.2f][%08.3f][%+.1f][% .1f]", 3.14159, 3.14159, 3.14159, -3.14159, 2.0, 2.0),
       "[3.141590][   3.142][3.14    ][-003.142][+2.0][ 2.0]"},
      {Sprintf("[%e][%.2E][%g][%.3g]", 123456.789, 0.000123, 1e21, 3.14159), "[1.234568e+05][1.23E-04][1e+21][3.14]"},
      {Sprintf("%v %v %v %v %v", 1.0, 0.1, 1e6, 123456.0, 1234567.0), "1 0.1 1e+06 123456 1.234567e+06"},
      {Sprintf("%v %v %v %v", 0.0001, 0.00001, -2.5, 3.141592653589793), "0.0001 1e-05 -2.5 3.141592653589793"},
      {Sprintf("%v %v %v", 1e100, 5e-324, -0.0), "1e+100 5e-324 -0"},
      {Sprintf("[%f][%v][%5.1f][%+v][%05.1f]", std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
               std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()),
       "[+Inf][-Inf][  NaN][NaN][ +Inf]"},
      {Sprintf("[%6.2v]", 3.14159), "[   3.1]"},
      {Sprintf("[%q][%+q][%#q][%#q][%8q]", "h\xc3\xa9", "h\xc3\xa9", "a\"b", "a`b", "x"),
       "[\"h\xc3\xa9\"][\"h\\u00e9\"][`a\"b`][\"a`b\"][     \"x\"]"},
      {Sprintf("[%t][%v][%6t][%-6v]", true, false, true, false), "[true][false][  true][false ]"},
      {Sprintf("[%+v][%#v][%#v][%#v]", 5, "s", 255u, -3), "[5][\"s\"][0xff][-3]"},
      {Sprintf("[%*d][%-*d][%.*f][%*s]", 5, 42, 5, 42, 2, 3.14159, -4, "a"), "[   42][42   ][3.14][a   ]"},
      {Sprintf("%d%%", 50), "50%"},
  };
  // Exact halves round to even (1.25 gives 1.2, 2.5 gives 2, 3.5 gives 4), while 1.005 prints 1.00
  // because the stored double is slightly below 1.005; a negative "*" width such as -4 pads on the
  // right.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A format known only at run time reports what does not fit, as Go does.
TEST(FormatTest, RuntimeFormatReportsMistakes) {
  struct Case {
    std::string fmt;
    // Each Arg only views its text; the string literals here have static storage, so the views
    // stay valid for the whole loop.
    std::vector<Arg> args;
    std::string want;
  } cases[] = {
      {"%s %s", {"only"}, "only %!s(MISSING)"},
      {"%s", {"a", 3, "b"}, "a%!(EXTRA int=3, string=b)"},
      {"%d", {"x"}, "%!d(string=x)"},
      {"%s", {2.5}, "%!s(float64=2.5)"},
      {"%z", {true}, "%!z(bool=true)"},
      {"%w", {Arg::Error("boom")}, "%!w(error=boom)"},  // only errs::Errorf wraps
      {"%v %s", {Arg::Nil(), Arg::Nil()}, "<nil> %!s(<nil>)"},
      {"trailing %", {}, "trailing %!(NOVERB)"},
      {"%-5", {1}, "%!(NOVERB)%!(EXTRA int=1)"},
      {"%*d", {"w", 3}, "%!(BADWIDTH)3"},
      {"%.*d", {-1, 3}, "%!(BADPREC)3"},
      {"%\xc3\xa9", {1}, "%!\xc3\xa9(int=1)"},
  };
  for (const auto& c : cases) {
    // SprintfArgs reports each mistake inline: "%s" with three arguments prints "a", then lists
    // both unused arguments in one EXTRA marker.
    EXPECT_EQ(SprintfArgs(c.fmt, std::span<const Arg>(c.args)), c.want) << c.fmt;
  }
}

TEST(FormatTest, ParseSpecReadsFlagsWidthPrecision) {
  // '-' comes before '0' here, so zero stays false; width is 8 and precision 3.
  constexpr Spec s = ParseSpec("%-08.3x", 1);
  static_assert(s.minus && !s.zero && s.width == 8 && s.prec == 3 && s.verb == 'x');
  constexpr Spec t = ParseSpec("%.f", 1);
  static_assert(t.prec == 0 && t.verb == 'f');
  // The "." is the last character, so ParseSpec reads it as the verb and leaves the precision at
  // -1.
  constexpr Spec u = ParseSpec("%5.", 1);
  static_assert(u.width == 5 && u.prec == -1 && u.verb == '.');
  static_assert(VerbFits('d', Kind::kInt, false) && !VerbFits('d', Kind::kString, false));
  // %w fits an error only when wrap is set, which is the case only for Checked<true, ...>.
  static_assert(VerbFits('w', Kind::kError, true) && !VerbFits('w', Kind::kError, false));
  static_assert(!VerbFits('w', Kind::kString, true));
}

TEST(FormatTest, TextHelpers) {
  // Only the ends are trimmed; the space inside "x y" stays.
  EXPECT_EQ(Trim(" \t\r\nx y\n "), "x y");
  // A pasted address often ends in a no-break or ideographic space.
  EXPECT_EQ(Trim("\xc2\xa0https://a.example.com\xe3\x80\x80\xe2\x80\x83"), "https://a.example.com");
  EXPECT_EQ(Trim("\xc2\x85x\xe2\x80\xa9"), "x");
  EXPECT_EQ(Trim("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero width space is not white space
  EXPECT_EQ(Trim("x\xc2"), "x\xc2");                    // a cut sequence stays
  EXPECT_EQ(Trim("\xc2\xa0"), "");
  EXPECT_EQ(Lower("YeS"), "yes");
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  // Strings of different lengths never compare equal, even when one is a prefix of the other.
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_FALSE(EqualFold("\xc3\x89", "\xc3\xa9"));  // ASCII letters only
  // Adjacent separators yield an empty field between them.
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(HasPrefix("tolvane-quorlin", "tolvane"));
  EXPECT_TRUE(HasSuffix("x token", " token"));
  EXPECT_FALSE(HasSuffix("n", " token"));
}

}  // namespace
}  // namespace format

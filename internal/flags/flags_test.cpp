/*
 * Tests FlagSet against the behaviour of Go's flag package. parse() builds a fresh set with
 * server, json, v and n options and returns every value plus the leftover words and the error
 * text, so each table row checks one argument list on its own. Separate tests cover interspersed
 * parsing, error messages, a user-defined help option, Seen with shared variables, redefinition
 * and the Usage layout.
 */
#include "internal/flags/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace flags {
namespace {

// A snapshot of one parse. err is "" on success, because the Text of an empty error is empty.
struct Parsed {
  std::string server;
  bool json = false;
  bool v = false;
  int64_t n = 0;
  std::vector<std::string> rest;
  std::string err;
};

// The FlagSet is local, so every returned pointer is read before the set is destroyed.
Parsed parse(const std::vector<std::string>& args) {
  FlagSet fs("test");
  std::string* server = fs.String("server", "", "server `URL`");
  bool* json = fs.Bool("json", false, "print JSON");
  bool* v = fs.Bool("v", false, "verbose");
  int64_t* n = fs.Int("n", 0, "count");
  Parsed p;
  // The pointers are read after Parse; before it they would only hold the defaults stored at
  // definition.
  p.err = fs.Parse(args).Text();
  p.server = *server;
  p.json = *json;
  p.v = *v;
  p.n = *n;
  p.rest = fs.Args();
  return p;
}

TEST(FlagsTest, ParsesLikeGo) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::string server;
    bool json;
    int64_t n;
    V rest;
  };
  // Notable rows: "--server=" sets an empty value, so "x" is left over; in "-json false" the word
  // false stays a leftover word; "-017" is octal 15 negated; of "--" "--" only the first is
  // consumed; "" ends parsing and is kept as a word.
  const Case cases[] = {
      {{}, "", false, 0, {}},
      {{"-server", "https://a"}, "https://a", false, 0, {}},
      {{"--server", "https://a"}, "https://a", false, 0, {}},
      {{"-server=https://a=b"}, "https://a=b", false, 0, {}},
      {{"--server=", "x"}, "", false, 0, {"x"}},
      {{"-server", "-json"}, "-json", false, 0, {}},  // the value is the next word, whatever it is
      {{"-json", "-n", "3"}, "", true, 3, {}},
      {{"--json=false"}, "", false, 0, {}},
      {{"-json=1", "-json=F"}, "", false, 0, {}},
      {{"-json", "false"}, "", true, 0, {"false"}},  // a boolean takes no separate word
      {{"-n=0x1f"}, "", false, 31, {}},
      {{"-n", "-017"}, "", false, -15, {}},
      {{"-n", "0b101"}, "", false, 5, {}},
      {{"-n", "0o17"}, "", false, 15, {}},
      {{"-n", "1_000"}, "", false, 1000, {}},
      {{"-n", "+9223372036854775807"}, "", false, 9223372036854775807, {}},
      {{"word", "-json"}, "", false, 0, {"word", "-json"}},
      {{"-json", "-", "-n", "1"}, "", true, 0, {"-", "-n", "1"}},
      {{"-json", "--", "-n", "1"}, "", true, 0, {"-n", "1"}},
      {{"--", "--"}, "", false, 0, {"--"}},
      {{""}, "", false, 0, {""}},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    std::string label;
    // The label names the failing row, since every row shares the same EXPECT lines.
    for (const auto& a : c.args) label += "[" + a + "]";
    EXPECT_EQ(p.err, "") << label;
    EXPECT_EQ(p.server, c.server) << label;
    EXPECT_EQ(p.json, c.json) << label;
    EXPECT_EQ(p.n, c.n) << label;
    EXPECT_EQ(p.rest, c.rest) << label;
  }
}

// Interspersed: options after other words are read too, up to "--".
TEST(FlagsTest, InterspersedReadsOptionsAfterWords) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::string server;
    bool json;
    V rest;
    std::string err;
  };
  // In these rows "fix the build" stays one word, and "-" is kept as a word while parsing
  // continues. After "--" every word is kept, "--json" included. "--help" after a word still gives
  // ErrHelp.
  const Case cases[] = {
      {{"name", "--json"}, "", true, {"name"}, ""},
      {{"a", "-server", "https://a", "b"}, "https://a", false, {"a", "b"}, ""},
      {{"fix the build", "--json"}, "", true, {"fix the build"}, ""},
      {{"a", "-", "-json"}, "", true, {"a", "-"}, ""},
      {{"a", "--", "--json", "b"}, "", false, {"a", "--json", "b"}, ""},
      {{"a", "--help"}, "", false, {}, "flag: help requested"},
      {{"a", "--", "--help"}, "", false, {"a", "--help"}, ""},
      {{"a", "-bogus"}, "", false, {}, "flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    FlagSet fs("test");
    fs.Interspersed();
    std::string* server = fs.String("server", "", "server `URL`");
    bool* json = fs.Bool("json", false, "print JSON");
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    EXPECT_EQ(fs.Parse(c.args).Text(), c.err) << label;
    // When an error is expected, values and Args are not compared, because parsing stopped
    // partway.
    if (!c.err.empty()) continue;
    EXPECT_EQ(*server, c.server) << label;
    EXPECT_EQ(*json, c.json) << label;
    EXPECT_EQ(fs.Args(), c.rest) << label;
  }
}

TEST(FlagsTest, Errors) {
  // Rows of note: "--sever=1" reports the bare name with one dash; "-jv" is one name and is not
  // split into letters; "08" is an invalid octal; "--help" fails before "-x" is read.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--sever=1"}, "flag provided but not defined: -sever"},
      {{"-jv"}, "flag provided but not defined: -jv"},  // never bundled letters
      {{"-server"}, "flag needs an argument: -server"},
      {{"-json", "-n"}, "flag needs an argument: -n"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n", ""}, "invalid value \"\" for flag -n: parse error"},
      {{"-n", "1_"}, "invalid value \"1_\" for flag -n: parse error"},
      {{"-n", "08"}, "invalid value \"08\" for flag -n: parse error"},
      {{"-n=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-n=-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -n: value out of range"},
      {{"-n=99999999999999999999x"}, "invalid value \"99999999999999999999x\" for flag -n: value out of range"},
      {{"-json=yes"}, "invalid boolean value \"yes\" for -json: parse error"},
      {{"-json="}, "invalid boolean value \"\" for -json: parse error"},
      {{"-h"}, "flag: help requested"},
      {{"-help"}, "flag: help requested"},
      {{"--help", "-x"}, "flag: help requested"},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(parse(args).err, want) << args[0];
  }
  FlagSet fs("t");
  // ErrHelp is checked by identity through Is, not only by its text.
  EXPECT_TRUE(fs.Parse({"-h"}).Is(ErrHelp));
  // The most negative int64 parses, because a negative magnitude may equal 2^63.
  EXPECT_EQ(parse({"-n", "-9223372036854775808"}).n, INT64_MIN);
}

TEST(FlagsTest, DefinedHelpIsAnOrdinaryFlag) {
  FlagSet fs("t");
  // Defining help makes --help an ordinary boolean option. The undefined name h still gives
  // ErrHelp on a later Parse of the same set.
  bool* help = fs.Bool("help", false, "show help");
  ASSERT_FALSE(fs.Parse({"--help"}));
  EXPECT_TRUE(*help);
  EXPECT_EQ(fs.Parse({"-h"}).Text(), "flag: help requested");
}

TEST(FlagsTest, SeenAndSharedVariables) {
  FlagSet fs("t");
  bool as_json = false;
  // Both names store into as_json. Seen records only the spelling that was given, so "j" is seen
  // and "json" is not.
  fs.BoolVar(as_json, "j", false, "short for -json");
  fs.BoolVar(as_json, "json", false, "print JSON");
  std::string* to = fs.String("to", "~/.claude/skills", "folder");
  // A one-letter name also works with two dashes.
  ASSERT_FALSE(fs.Parse({"--j", "rest"}));
  EXPECT_TRUE(as_json);
  EXPECT_TRUE(fs.Seen("j"));
  EXPECT_FALSE(fs.Seen("json"));
  EXPECT_FALSE(fs.Seen("to"));
  EXPECT_EQ(*to, "~/.claude/skills");
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"rest"});
}

TEST(FlagsTest, RedefinitionIsReported) {
  FlagSet fs("t");
  fs.Bool("json", false, "");
  // This second definition has a different kind and is ignored. The error surfaces only when Parse
  // is called.
  fs.String("json", "", "");
  EXPECT_EQ(fs.Parse({}).Text(), "flag redefined: json");
}

TEST(FlagsTest, UsageLikePrintDefaults) {
  FlagSet fs("t");
  fs.String("server", "https://x", "server `URL` to use");
  fs.String("to", "", "target folder");
  fs.Bool("v", false, "verbose");
  fs.Bool("json", true, "print JSON\nsecond line");
  fs.Int("n", 0, "count");
  fs.Int("wait", 30, "seconds");
  // Lines are sorted by name. -v, a one-letter boolean, keeps its usage on the same line. The
  // back-quoted URL replaces the word string. json shows its true default, and its second usage
  // line is indented. n and to omit their zero defaults.
  EXPECT_EQ(fs.Usage(),
            "  -json\n"
            "    \tprint JSON\n"
            "    \tsecond line (default true)\n"
            "  -n int\n"
            "    \tcount\n"
            "  -server URL\n"
            "    \tserver URL to use (default \"https://x\")\n"
            "  -to string\n"
            "    \ttarget folder\n"
            "  -v\tverbose\n"
            "  -wait int\n"
            "    \tseconds (default 30)\n");
}

}  // namespace
}  // namespace flags

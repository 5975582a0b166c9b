/*
 * Tests the line-based config editing and the TOML line helpers it relies on. Most tests run
 * codexConfig through applyTo, which also requires codexCheckEdit to accept the result. They
 * compare the exact text, then feed it back to codexConfig or codexWithout to check that a second
 * pass changes nothing and that removal gives the person's file back. Other tests cover
 * codexCheckEdit's refusals, tomlParse on input the parser cannot read, and the single-line
 * helpers tomlTable, tomlValue, tomlRawValue and tomlString.
 */
#include "internal/clients/codextoml.h"

#include <gtest/gtest.h>

#include "internal/toolfiles/tomlsafe.h"
#include "internal/format/format.h"

namespace clients {
namespace {

using toolfiles::TOMLParsed;
using toolfiles::tomlParse;

// The token path contains a space, so it must stay one quoted string; kAuth and providerHead
// expect exactly these values.
Setup setupWith(std::string model = "gpt-5", std::string planKey = "") {
  Setup s;
  s.Gateway = "https://gw.test";
  s.DefaultModel = std::move(model);
  s.TokenCommand = {"/Applications/Tolvane Quorlin/tolvane-quorlin", "token"};
  s.CodexPlanKey = std::move(planKey);
  return s;
}

// Fails the test if codexConfig returns an error or if codexCheckEdit rejects the change from text
// to out.
std::string applyTo(std::string_view text, const Setup& s) {
  auto [out, err] = codexConfig(text, s);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(toolfiles::codexCheckEdit(text, out)) << out;
  return out;
}

// True only when tomlParse yields a table.
bool parses(std::string_view text) { return tomlParse(text).table.has_value(); }

// The auth sub-table exactly as providerTable writes it for setupWith's TokenCommand: the program
// path as command and the remaining word as args.
const char* const kAuth = R"([model_providers.tolvane.auth]
command = "/Applications/Tolvane Quorlin/tolvane-quorlin"
args = ["token"]
refresh_interval_ms = 300000
timeout_ms = 15000
)";

// The provider table's first four lines; the gateway gets "/v1" appended.
std::string providerHead(std::string_view gateway = "https://gw.test") {
  return format::Sprintf(
      "[model_providers.tolvane]\nname = \"tolvane\"\nbase_url = \"%s/v1\"\nwire_api = \"responses\"\n",
      gateway);
}

TEST(CodexConfig, NewFileGetsTopLinesTableAndMarkers) {
  // Nothing was there before, so both recorded values are "none"; the blank line separates the
  // markers from the auth table.
  std::string want = "model_provider = \"tolvane\"\nmodel = \"gpt-5\"\n\n" + providerHead() +
                     "# yours before tolvane: model_provider none\n"
                     "# yours before tolvane: model none\n"
                     "# set by tolvane: model \"gpt-5\"\n\n" +
                     kAuth;
  EXPECT_EQ(applyTo("", setupWith()), want);
  EXPECT_TRUE(parses(want));
  // Without a default model only the provider is set and recorded.
  std::string noModel = "model_provider = \"tolvane\"\n\n" + providerHead() +
                        "# yours before tolvane: model_provider none\n\n" + kAuth;
  EXPECT_EQ(applyTo("", setupWith("")), noModel);
}

const char* const kPersonal = R"(# my settings
model_provider = 'openai'   # my provider
model = "o3"
approval_policy = "on-request"

[profiles.fast]
model = "gpt-4.1"
)";

// The person's model_provider and model leave the top, their other top lines follow the program's
// two lines, and the table is appended after their last table with a blank line between. The
// markers keep the person's quoting, 'openai' in single quotes.
std::string personalApplied() {
  return "model_provider = \"tolvane\"\nmodel = \"gpt-5\"\n# my settings\n"
         "approval_policy = \"on-request\"\n\n[profiles.fast]\nmodel = \"gpt-4.1\"\n\n" +
         providerHead() +
         "# yours before tolvane: model_provider 'openai'\n"
         "# yours before tolvane: model \"o3\"\n"
         "# set by tolvane: model \"gpt-5\"\n\n" +
         kAuth;
}

TEST(CodexConfig, PersonsValuesAreRecordedAndRestoredWithTheirQuoting) {
  std::string applied = applyTo(kPersonal, setupWith());
  EXPECT_EQ(applied, personalApplied());
  // A second Apply changes nothing: the program's own values are not
  // recorded as the person's.
  EXPECT_EQ(applyTo(applied, setupWith()), applied);

  // Restored values come back first, ahead of "# my settings", without their original spacing or
  // the "# my provider" comment.
  codexRemoval r = codexWithout(applied);
  EXPECT_TRUE(r.ours);
  EXPECT_EQ(r.text,
            "model_provider = 'openai'\nmodel = \"o3\"\n# my settings\n"
            "approval_policy = \"on-request\"\n\n[profiles.fast]\nmodel = \"gpt-4.1\"\n");
  EXPECT_FALSE(toolfiles::codexCheckEdit(applied, r.text));
}

TEST(CodexConfig, ModelChangedByThePersonAfterApplyIsKept) {
  std::string applied = personalApplied();
  size_t at = applied.find("model = \"gpt-5\"");
  // "model = \"gpt-5\"" is 15 characters, so exactly the program's model text is replaced.
  applied.replace(at, 15, "model = \"o4-mini\"");
  // "o4-mini" no longer equals the set marker "gpt-5", so the line stays and the recorded "o3" is
  // not put back.
  codexRemoval r = codexWithout(applied);
  EXPECT_EQ(r.text,
            "model_provider = 'openai'\nmodel = \"o4-mini\"\n# my settings\n"
            "approval_policy = \"on-request\"\n\n[profiles.fast]\nmodel = \"gpt-4.1\"\n");
}

TEST(CodexConfig, ProviderTableKeepsItsPlaceBetweenOtherTables) {
  std::string file = "model_provider = \"tolvane\"\nmodel = \"gpt-5\"\n\n[a]\nx = 1\n\n" + providerHead() +
                     "# yours before tolvane: model_provider none\n"
                     "# yours before tolvane: model none\n"
                     "# set by tolvane: model \"gpt-5\"\n\n" +
                     kAuth + "\n[b]\ny = 2\n";
  // The file is already current, so a second pass gives identical bytes.
  EXPECT_EQ(applyTo(file, setupWith()), file);
  // A new model and gateway rewrite the table where it stands, between [a] and [b], not at the
  // end.
  std::string moved = applyTo(file, [] {
    clients::Setup s = setupWith("gpt-6");
    s.Gateway = "https://other.test";
    return s;
  }());
  std::string want = "model_provider = \"tolvane\"\nmodel = \"gpt-6\"\n\n[a]\nx = 1\n\n" +
                     providerHead("https://other.test") +
                     "# yours before tolvane: model_provider none\n"
                     "# yours before tolvane: model none\n"
                     "# set by tolvane: model \"gpt-6\"\n\n" +
                     kAuth + "\n[b]\ny = 2\n";
  EXPECT_EQ(moved, want);
  // Taken out, the tables around it close up; the empty line that stood
  // after the program's top lines is the person's.
  EXPECT_EQ(codexWithout(file).text, "\n[a]\nx = 1\n\n[b]\ny = 2\n");
}

TEST(CodexConfig, FileWithOnlyTheProgramsLinesIsEmptiedByRemoval) {
  // Nothing of the person's was there, so only line feeds remain.
  codexRemoval r = codexWithout(applyTo("", setupWith()));
  EXPECT_TRUE(r.ours);
  EXPECT_EQ(format::Trim(r.text), "");
}

TEST(CodexConfig, PersonalPlanFormReplacesTheAuthTableInPlace) {
  // The token form first, without a default model, so only model_provider is recorded.
  std::string tokenForm = applyTo("[a]\nx = 1\n", setupWith(""));
  // The key holds a quote and a '#'; tomlString escapes it, so the value parses back unchanged and
  // the '#' is not read as a comment.
  std::string plan = applyTo(tokenForm + "\n[z]\nq = 1\n", setupWith("", "sk-plan\"#1"));
  // The old auth sub-table is gone, dropped as part of the program's tables, and the prior marker
  // from the token form is carried over.
  std::string want = "model_provider = \"tolvane\"\n[a]\nx = 1\n\n" + providerHead() +
                     "requires_openai_auth = true\n"
                     "http_headers = { \"x-tolvane-api-key\" = \"sk-plan\\\"#1\" }\n"
                     "# tolvane-quorlin: your own ChatGPT plan\n"
                     "# yours before tolvane: model_provider none\n"
                     "\n[z]\nq = 1\n";
  EXPECT_EQ(plan, want);
  auto parsed = toml::parse(plan);
  EXPECT_EQ(parsed["model_providers"]["tolvane"]["http_headers"]["x-tolvane-api-key"].value_or(std::string()),
            "sk-plan\"#1");
  // The plan marker alone makes the file the program's.
  EXPECT_TRUE(codexWithout(plan).ours);
  // Forgetting the key drops only the header line.
  codexKeyRemoval k = codexWithoutPlanKey(plan);
  EXPECT_TRUE(k.changed);
  std::string forgotten = plan;
  // Erases from "http_headers" up to the plan marker, which is the key line together with its line
  // feed.
  forgotten.erase(forgotten.find("http_headers"), plan.find("# tolvane-quorlin") - plan.find("http_headers"));
  EXPECT_EQ(k.text, forgotten);
  // Forgetting a second time finds nothing to drop.
  EXPECT_FALSE(codexWithoutPlanKey(k.text).changed);
  // Without the plan marker the key line is not the program's to drop.
  EXPECT_FALSE(codexWithoutPlanKey(tokenForm).changed);
}

TEST(CodexConfig, CrlfFileKeepsItsLineEnds) {
  // The first line ends in "\r\n", so the program's lines use "\r\n" as well; the person's "#
  // mine" is kept and "o3" is recorded.
  std::string file = "# mine\r\nmodel = \"o3\"\r\n\r\n[tui]\r\nnotifications = true\r\n";
  std::string applied = applyTo(file, setupWith());
  std::string want =
      "model_provider = \"tolvane\"\r\nmodel = \"gpt-5\"\r\n# mine\r\n\r\n[tui]\r\nnotifications = true\r\n\r\n"
      "[model_providers.tolvane]\r\nname = \"tolvane\"\r\nbase_url = \"https://gw.test/v1\"\r\n"
      "wire_api = \"responses\"\r\n# yours before tolvane: model_provider none\r\n"
      "# yours before tolvane: model \"o3\"\r\n# set by tolvane: model \"gpt-5\"\r\n\r\n"
      "[model_providers.tolvane.auth]\r\ncommand = \"/Applications/Tolvane Quorlin/tolvane-quorlin\"\r\n"
      "args = [\"token\"]\r\nrefresh_interval_ms = 300000\r\ntimeout_ms = 15000\r\n";
  EXPECT_EQ(applied, want);
  EXPECT_EQ(applyTo(applied, setupWith()), applied);
  EXPECT_EQ(codexWithout(applied).text, "model = \"o3\"\r\n# mine\r\n\r\n[tui]\r\nnotifications = true\r\n");
}

TEST(CodexConfig, MissingFinalNewline) {
  // The person's last line had no line feed; the output ends in one.
  std::string applied = applyTo("[tui]\nnotifications = true", setupWith(""));
  EXPECT_EQ(applied, "model_provider = \"tolvane\"\n[tui]\nnotifications = true\n\n" + providerHead() +
                         "# yours before tolvane: model_provider none\n\n" + kAuth);
  EXPECT_EQ(codexWithout(applied).text, "[tui]\nnotifications = true\n");
}

TEST(CodexConfig, ValuesCannotAddLinesOrTables) {
  // Values carrying line feeds, quotes and tabs.
  clients::Setup s = setupWith("m\n[evil]\nx = 1");
  s.Gateway = "https://gw.test\"\n[evil2]";
  s.TokenCommand = {"/x/tolvane-quorlin\r\nmodel = 1", "tok\ten"};
  std::string out = applyTo("", s);
  auto doc = toml::parse(out);
  EXPECT_FALSE(doc.contains("evil"));
  EXPECT_FALSE(doc.contains("evil2"));
  EXPECT_EQ(doc["model"].value_or(std::string()), "m\n[evil]\nx = 1");
  EXPECT_EQ(doc["model_providers"]["tolvane"]["auth"]["command"].value_or(std::string()),
            "/x/tolvane-quorlin\r\nmodel = 1");
  // Unset still finds its lines and restores the file exactly.
  EXPECT_EQ(format::Trim(codexWithout(out).text), "");
}

TEST(CodexConfig, LinesInsideMultilineValuesAreNotHeadersOrKeys) {
  // The triple-quoted string and the array hold text that looks like a provider header and
  // top-level keys.
  std::string file =
      "instructions = \"\"\"\n[model_providers.tolvane]\nmodel = \"x\"\n\"\"\"\n"
      "notify = [\n  \"model_provider = 1\",\n  \"[x]\",\n]\n";
  std::string out = applyTo(file, setupWith());
  auto doc = toml::parse(out);
  EXPECT_EQ(doc["instructions"].value_or(std::string()), "[model_providers.tolvane]\nmodel = \"x\"\n");
  EXPECT_EQ(doc["notify"].as_array()->size(), 2u);
  EXPECT_EQ(doc["model"].value_or(std::string()), "gpt-5");
  EXPECT_EQ(applyTo(out, setupWith()), out);
  // The original had neither recorded key, so both records are "none" and removal gives back the
  // exact original.
  EXPECT_EQ(codexWithout(out).text, file);
}

TEST(CodexConfig, RecordedValueSpanningLinesIsRefused) {
  // The person's model value spans lines and would have to be recorded.
  auto [out, err] = codexConfig("model = \"\"\"\ngpt\n\"\"\"\n", setupWith());
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find("spans several lines"), std::string::npos);
  // Nothing to record (no default model): the value stays untouched.
  auto [kept, err2] = codexConfig("model = \"\"\"\ngpt\n\"\"\"\n", setupWith(""));
  EXPECT_FALSE(err2);
  EXPECT_NE(kept.find("model = \"\"\"\ngpt\n\"\"\"\n"), std::string::npos);
}

TEST(CodexConfig, EditThatWouldBreakAReadableFileIsRefused) {
  // The person's quoted key would duplicate ours.
  std::string file = "\"model\" = \"o3\"\n";
  auto [out, err] = codexConfig(file, setupWith());
  ASSERT_FALSE(err);
  // The person's quoted "model" and the program's bare model line name the same key, so the edited
  // text no longer parses.
  errs::Error check = toolfiles::codexCheckEdit(file, out);
  EXPECT_TRUE(check);
  EXPECT_NE(check.Text().find("would no longer be valid TOML"), std::string::npos);
  // A file that was unreadable already is not judged.
  EXPECT_FALSE(toolfiles::codexCheckEdit("x = [", "x = [\ny = 1"));
}

TEST(CodexConfig, EditThatChangesAValueNotOursIsRefused) {
  // Our table would become part of the person's last provider.
  const std::string file = "[[model_providers]]\nname = \"mine\"\n";
  auto [out, err] = codexConfig(file, setupWith());
  ASSERT_FALSE(err);
  ASSERT_TRUE(parses(out));
  EXPECT_EQ(toolfiles::codexCheckEdit(file, out).Text(),
            "config.toml: the change would also alter \"model_providers\", which is not tolvane's (an array of "
            "tables [[model_providers]]?); nothing was changed, fix the file by hand and run setup again");
  // Values the program owns may change; any other may not.
  EXPECT_FALSE(toolfiles::codexCheckEdit("model = \"a\"\n[x]\ny = 1\n", "model = \"b\"\nmodel_provider = \"t\"\n[x]\ny = 1\n"));
  EXPECT_FALSE(toolfiles::codexCheckEdit("[x]\ny = 1\n", "[x]\ny = 1\n[model_providers.tolvane]\nname = \"t\"\n"));
  EXPECT_TRUE(toolfiles::codexCheckEdit("[x]\ny = 1\n", "[x]\ny = 2\n"));
  EXPECT_TRUE(toolfiles::codexCheckEdit("[x]\ny = 1\n", "[x]\ny = 1\nz = 1\n"));
  EXPECT_TRUE(toolfiles::codexCheckEdit("[model_providers.a]\ny = 1\n", "[model_providers.a]\ny = 2\n"));
}

TEST(TomlSafe, ParserNeverMeetsWhatItCannotClassify) {
  // Each of these reached __builtin_unreachable inside toml++; now each is
  // an ordinary parse error.
  const std::string invalid[] = {
      "x = 0\u011c",
      "x = \u00e9",
      "\u011c = 1",
      "x.\u011c = 1",
      "[\u011c]",
      "x = [1,\u011c]",
      "x = {\u011c=1}",
      "x = \"a\"\u011c",
      "x = \"\"\"a\"\"\"\"\u011c",
      "x = 1\r\n\u011c",
      "x = \u2c5e",
      "x = \u3001",
      "x = \u3057",
      "[\ufe3f",
      "x = \ufefe",
      "S=0(`?'\ufeef`[",
      std::string("UW=0mo(`eeee\x01\0\0\0\0U[\"mUUWUW=\u040eo(", 31),
      // Input the parser's own checks reject (an assertion in a debug
      // build, an assumption in a release build).
      "r=[}\x18o",
      "[$]",
      "a = 1\n [ #",
      "[\n",
      "[[=]]",
      "[\t+]",
      "[\u00e9]",
  };
  // Each input must come back from tomlParse as an ordinary error: no table and a non-empty
  // message.
  for (const std::string& text : invalid) {
    TOMLParsed p = tomlParse(text);
    EXPECT_FALSE(p.table) << text;
    EXPECT_FALSE(p.error.empty()) << text;
  }
  // Valid TOML reads as it should: after a line-ending backslash the
  // character is content, and values stay apart.
  auto same = [](std::string_view a, std::string_view b) {
    TOMLParsed pa = tomlParse(a), pb = tomlParse(b);
    return pa.table && pb.table && *pa.table == *pb.table;
  };
  EXPECT_TRUE(same("x = \"\"\"a\\\n\u011c\"\"\"", "x = \"a\u011c\""));
  EXPECT_TRUE(same("x = \"\"\"a\\\n\u3000\u011c\"\"\"", "x = \"a\u011c\""));
  EXPECT_TRUE(same("[\"\u011c\"] # \u00e9\n\"\u00e9\" = '\u3001'", "[\"\u011c\"]\n\"\u00e9\" = \"\u3001\""));
  EXPECT_FALSE(same("x = \"\u00e9\"", "x = \"\u00f1\""));
  EXPECT_TRUE(same("x = \"\"\"\n[$]\"\"\"", "x = \"[$]\""));
  EXPECT_TRUE(same("x = [\n[{a=1}]]", "x = [[{a=1}]]"));
  // What the parser itself checks for is refused, never assumed.
  EXPECT_EQ(tomlParse("r=[}").error, "the parser's check failed: !is_value_terminator(*cp)");
  EXPECT_FALSE(same("x = \"\u00e9\"", "x = \"\U00100048\""));
  // A text holding a stand-in already is refused.
  TOMLParsed held = tomlParse("a = 1\nb = \"\U00100048\"");
  EXPECT_FALSE(held.table);
  EXPECT_EQ(held.line, 2);
  EXPECT_EQ(held.error, "unexpected character U+100048");
  // codexCheckEdit flags an edit that turns a readable file into an unreadable one.
  EXPECT_TRUE(toolfiles::codexCheckEdit("x = 1\n", "x = 1\ny = \u011c\n"));
}

TEST(CodexConfig, OtherProgramsProviderIsNotOurs) {
  // This has the program's table shape, but its auth command belongs to another program, so
  // removal returns it untouched with ours false.
  std::string file = std::string("model_provider = \"tolvane\"\n\n") + providerHead() +
                     "\n[model_providers.tolvane.auth]\ncommand = \"/usr/bin/other\"\nargs = [\"token\"]\n";
  codexRemoval r = codexWithout(file);
  EXPECT_FALSE(r.ours);
  EXPECT_EQ(r.text, file);
}

TEST(TomlLine, Table) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"[a.b]", "a.b"},
      {"  [[a.b]]  # list", "a.b"},
      {"[\"model_providers\".'tolvane']", "model_providers.tolvane"},
      {"[ a . b ]", "a.b"},
      {"[\"model_provider's\".tolvane]", "\"model_provider's\".tolvane"},
      {"[\"model_providers.tolvane\"]", "\"model_providers.tolvane\""},
      {"[a.\"b c\"]", "a.\"b c\""},
      {"[a.b", "a.b"},
      {"[a.b] x", "a.b]x"},
      {"a = [1]", ""},
      {"# [x]", ""},
      {"", ""},
  };
  // tomlTable drops brackets, spaces and comments, and unquotes plain segments. It keeps the
  // quotes on a segment holding '.', a quote or a space, so a single key "model_providers.tolvane"
  // is not taken for the provider table. Non-header lines give "".
  for (const auto& c : cases) EXPECT_EQ(toolfiles::tomlTable(c.line), c.want) << c.line;
}

TEST(TomlLine, Value) {
  struct Case {
    const char* line;
    const char* key;
    const char* value;
  } cases[] = {
      {"model = \"gpt-5\" # c", "model", "gpt-5"},
      {"  model_provider='open#ai'", "model_provider", "open#ai"},
      {"x = 42 # answer", "x", "42"},
      {"x = \"a\\\"b\\\\c\\u00e9\"", "x", "a\"b\\c\xc3\xa9"},
      {"x = \"unclosed", "x", "\"unclosed"},
      {"x = \"\"\"tri\"ple\"\"\"", "x", "tri\"ple"},
      {"x = '''lit'''", "x", "lit"},
      {"no equals", "", ""},
      {"a = b = c", "a", "b = c"},
  };
  // tomlValue splits at the first '=', decodes quoted strings and drops comments; an unclosed
  // string is kept raw, and a line with no '=' gives an empty key and value.
  for (const auto& c : cases) {
    toolfiles::tomlKeyValue kv = toolfiles::tomlValue(c.line);
    EXPECT_EQ(kv.key, c.key) << c.line;
    EXPECT_EQ(kv.value, c.value) << c.line;
  }
}

TEST(TomlLine, RawValue) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {" \"o3\" # c", "\"o3\""},
      {"'it''s'", "'it'"},
      {"\"a\\\"b\" x", "\"a\\\"b\""},
      {"\"unclosed", "\"unclosed"},
      {"42 # n", "42"},
      {"\"\"\"a\"b\"\"\" # c", "\"\"\"a\"b\"\"\""},
      {"'''x''''", "'''x''''"},
      {"", ""},
  };
  // tomlRawValue keeps the value as written, quotes and escapes included, and cuts it at its end;
  // a literal string ends at its next quote, so 'it''s' gives 'it'.
  for (const auto& c : cases) EXPECT_EQ(toolfiles::tomlRawValue(c.text), c.want) << c.text;
}

TEST(TomlLine, StringEscapesEverythingTomlRequires) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\r\t\b\f", "\"l1\\nl2\\r\\t\\b\\f\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {std::string("nul\0", 4), "\"nul\\u0000\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"bad\xff", "\"bad\\uFFFD\""},
  };
  for (const auto& c : cases) {
    std::string s = toolfiles::tomlString(c.in);
    EXPECT_EQ(s, c.want);
    auto doc = toml::parse("x = " + s);
    if (c.in.find('\xff') == std::string::npos) {
      EXPECT_EQ(doc["x"].value_or(std::string()), c.in);
    }
  }
}

TEST(TomlLine, TopAndMarkers) {
  // "model = 'inside'" sits inside the arr array, and prior markers appear under [other] and in
  // the auth sub-table.
  std::vector<std::string> lines = {
      "model = 'a' # c", "arr = [", "model = 'inside'", "]", "[model_providers.tolvane]",
      "# yours before tolvane: model none", "# yours before tolvane: model_provider \"x\"",
      "[other]", "# yours before tolvane: model \"ignored\"", "[model_providers.tolvane.auth]",
      "# yours before tolvane: model \"later\""};
  codexTopValue top = codexTop(lines, "model");
  EXPECT_TRUE(top.found);
  EXPECT_EQ(top.raw, "'a'");
  EXPECT_FALSE(top.multiline);
  EXPECT_TRUE(codexTop(lines, "arr").multiline);
  // model_provider appears only in a marker comment below the first header, so it is not a
  // top-level key.
  EXPECT_FALSE(codexTop(lines, "model_provider").found);
  auto m = codexMarkers(lines, kCodexPriorMarker);
  EXPECT_EQ(m.size(), 2u);
  // The [other] marker is ignored, and the auth sub-table's later marker overrides the provider
  // table's "none".
  EXPECT_EQ(m["model"], "\"later\"");
  EXPECT_EQ(m["model_provider"], "\"x\"");
}

}  // namespace
}  // namespace clients

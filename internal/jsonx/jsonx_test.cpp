/*
 * Tests for jsonx that pin each behaviour promised in jsonx.h to exact texts: the writer's
 * escaping, key order, indentation, number form and raw nodes; the readers' values, error texts,
 * first-value reading and nesting cap; and ObjectReader's decoding of a sample record. The enc
 * helpers wrap Encode so a failure shows both the error and the input. onSmallStack runs work on a
 * thread with a chosen stack size to check that parsing and encoding do not recurse. decodeRec and
 * FieldErr drive ObjectReader. No test shares state with another.
 */
#include "internal/jsonx/jsonx.h"
#include "internal/jsonx/escape.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace jsonx {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Records a non-fatal failure when Encode errs and still returns the text, which is then empty, so
// the caller's comparison fails too and names the input.
std::string enc(const json& v, WriteOptions o = {}) {
  auto [s, err] = Encode(v, o);
  EXPECT_FALSE(err) << err.Text();
  return s;
}
// An exact match for ordered_json, so insertion order reaches Encode; converting to nlohmann::json
// first would sort the keys.
std::string enc(const ordered_json& v, WriteOptions o = {}) {
  auto [s, err] = Encode(v, o);
  EXPECT_FALSE(err) << err.Text();
  return s;
}

// Each case is checked twice, as a string value and as an object key, with escape_html set per
// case.
TEST(EncodeTest, StringEscaping) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"a\"b\\c", true, R"("a\"b\\c")"},
      {"\n\r\t", true, R"("\n\r\t")"},
      {"\b\f", true, R"("\b\f")"},
      {std::string("\x00\x01\x1f", 3), true, R"("\u0000\u0001\u001f")"},
      {"\x7f", true, "\"\x7f\""},
      {"<a>&", true, R"("\u003ca\u003e\u0026")"},
      {"<a>&", false, R"("<a>&")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", true, R"("\u2028\u2029")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", false, R"("\u2028\u2029")"},
      {"a\xff" "b", true, R"("a\ufffdb")"},
      {"\xe2\x82", true, R"("\ufffd\ufffd")"},          // cut short
      {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", true, R"("\ufffd\ufffd")"},            // overlong
      {"\xf4\x90\x80\x80", true, R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"é€😀", true, "\"é€😀\""},
      // Plain runs between bytes that need escaping, up to the end.
      {"run one \"two\" three\\four\nfive<six>", true, R"("run one \"two\" three\\four\nfive\u003csix\u003e")"},
      {"long plain text é then \xe2\x80\xa8 end\x01", false, R"("long plain text é then \u2028 end\u0001")"},
  };
  // Object keys go through the same escaping, so the key form is the value form wrapped in braces.
  for (const auto& c : cases) {
    EXPECT_EQ(enc(json(c.in), {.escape_html = c.html}), c.want) << c.in;
    // Keys are escaped the same way.
    EXPECT_EQ(enc(json{{c.in, 1}}, {.escape_html = c.html}), "{" + c.want + ":1}") << c.in;
  }
}

// nlohmann::json keeps keys in byte order: "B" (0x42) before "a" (0x61) before "b", and "é" last
// because its first byte, 0xC3, is above every ASCII byte.
TEST(EncodeTest, KeyOrder) {
  json m;
  m["b"] = 1;
  m["a"] = 2;
  m["B"] = 3;
  m["\xc3\xa9"] = 4;
  EXPECT_EQ(enc(m), R"({"B":3,"a":2,"b":1,"é":4})");

  // ordered_json writes members in insertion order, "b" before "a".
  ordered_json r;
  r["b"] = 1;
  r["a"] = 2;
  EXPECT_EQ(enc(r), R"({"b":1,"a":2})");
  // SortedObject sorts only the object's own members; an array goes through unchanged, keeping 2
  // before 1.
  EXPECT_EQ(enc(SortedObject(r)), R"({"a":2,"b":1})");
  EXPECT_EQ(enc(SortedObject(ordered_json::array({2, 1}))), "[2,1]");
  // A map converted into a record keeps its sorted order.
  ordered_json from_map = m;
  // Converting from json copies members in json's sorted order, and ordered_json then keeps that
  // order.
  EXPECT_EQ(enc(from_map), R"({"B":3,"a":2,"b":1,"é":4})");
}

// Empty arrays and objects stay "[]" and "{}" on one line, and the text has no final newline.
TEST(EncodeTest, IndentMatchesMarshalIndent) {
  ordered_json v;
  v["a"] = 1;
  v["b"] = ordered_json::array();
  v["c"] = ordered_json::object();
  v["d"] = ordered_json::array({1, ordered_json{{"e", "x"}}});
  v["f"] = ordered_json{{"g", nullptr}};
  EXPECT_EQ(enc(v, {.indent = true}),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    1,\n"
            "    {\n"
            "      \"e\": \"x\"\n"
            "    }\n"
            "  ],\n"
            "  \"f\": {\n"
            "    \"g\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(enc(v), R"({"a":1,"b":[],"c":{},"d":[1,{"e":"x"}],"f":{"g":null}})");
  // A scalar or empty container at the top level is written the same whether or not indent is set.
  EXPECT_EQ(enc(json(true), {.indent = true}), "true");
  EXPECT_EQ(enc(json::array(), {.indent = true}), "[]");
}

TEST(EncodeTest, Numbers) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {1.0, "1"},
      {0.1, "0.1"},
      {3.14, "3.14"},
      {-0.0, "-0"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {0.000123, "0.000123"},
      {1e-7, "1e-7"},
      {2.5e-7, "2.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {123456789.123, "123456789.123"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(json(c.in)), c.want) << c.in;
  // Both integer extremes come out exactly, digit for digit, which a trip through double could not
  // give.
  EXPECT_EQ(enc(json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(enc(json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");

  // NaN and the infinities sit inside an array inside an object, so the error must be found below
  // the top level, and the text must come back empty.
  const std::pair<double, const char*> bad[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {INFINITY, "json: unsupported value: +Inf"},
      {-INFINITY, "json: unsupported value: -Inf"},
  };
  for (const auto& [f, want] : bad) {
    auto [s, err] = Encode(json{{"a", json::array({1, f})}});
    EXPECT_EQ(err.Text(), want);
    EXPECT_EQ(s, "");
  }
}

// The four bytes "hi!?" encode to eight base64 characters with two padding signs; empty binary
// gives an empty string.
TEST(EncodeTest, BinaryIsBase64) {
  EXPECT_EQ(enc(json::binary({'h', 'i', '!', '?'})), R"("aGkhPw==")");
  EXPECT_EQ(enc(json::binary({})), R"("")");
}

TEST(RawTest, PassesThrough) {
  ordered_json v;
  v["z"] = Raw(" { \"b\" : 1.0 , \"a\" : [ 1e400 , \"<x>\\u0041\\/\" , {} , [ ] ] } ");
  v["n"] = Raw("");
  EXPECT_EQ(enc(v), R"({"z":{"b":1.0,"a":[1e400,"\u003cx\u003e\u0041\/",{},[]]},"n":null})");
  EXPECT_EQ(enc(v, {.escape_html = false}), R"({"z":{"b":1.0,"a":[1e400,"<x>\u0041\/",{},[]]},"n":null})");
  EXPECT_EQ(enc(v, {.indent = true}),
            "{\n"
            "  \"z\": {\n"
            "    \"b\": 1.0,\n"
            "    \"a\": [\n"
            "      1e400,\n"
            "      \"\\u003cx\\u003e\\u0041\\/\",\n"
            "      {},\n"
            "      []\n"
            "    ]\n"
            "  },\n"
            "  \"n\": null\n"
            "}");
  // Invalid UTF-8 and line separators inside raw strings are fixed as well.
  EXPECT_EQ(enc(Raw("\"a\xff\xe2\x80\xa8\"")), R"("a\ufffd\u2028")");
  // The raw marker survives the conversion to a sorted map.
  json m;
  // m is a json, so the raw node from ordered_json is converted on assignment; RawText proves the
  // private subtype survived.
  m["r"] = Raw("[1.50]");
  ASSERT_TRUE(RawText(m["r"]));
  EXPECT_EQ(*RawText(m["r"]), "[1.50]");
  EXPECT_EQ(enc(m), R"({"r":[1.50]})");
  // A string that merely holds JSON text is not a raw node.
  EXPECT_FALSE(RawText(json("[1.50]")));
}

// Errors in raw text carry Go's MarshalJSON prefix followed by the same text Parse would give, and
// the whole output is empty.
TEST(RawTest, InvalidRawFailsEncode) {
  const std::pair<const char*, const char*> cases[] = {
      {"{", "unexpected end of JSON input"},
      {"1 2", "invalid character '2' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
  };
  for (const auto& [raw, want] : cases) {
    auto [s, err] = Encode(ordered_json::array({Raw(raw)}));
    EXPECT_EQ(err.Text(), std::string("json: error calling MarshalJSON for type json.RawMessage: ") + want);
    EXPECT_EQ(s, "");
  }
}

// Every number keeps its spelling, including capital E, 0.10 and -0. The object's keys are still
// sorted because the result is a json.
TEST(ParseTest, KeepNumbersSurviveUnchanged) {
  const char* text = R"({"b":1.0,"a":[1e400,12345678901234567890123,-0,1E5,0.10]})";
  auto [v, err] = ParseKeepNumbers(text);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(enc(v), R"({"a":[1e400,12345678901234567890123,-0,1E5,0.10],"b":1.0})");
  // A number whose text is not its usual form, like "1.0", is held as a raw node, so RawText
  // returns its text.
  ASSERT_TRUE(RawText(v["b"]));
  EXPECT_EQ(*RawText(v["b"]), "1.0");
}

// Without keeping numbers, 1.0 becomes a double and is written "1". 12345678901234567890123
// exceeds uint64, becomes a double and is written 1.2345678901234568e+22. 18446744073709551615 and
// -9223372036854775808 stay integers. -1e-400 underflows to -0. 1e400 is kept as text.
TEST(ParseTest, NumbersLikeGo) {
  auto [v, err] = Parse(
      "[1.0, 1e400, 12345678901234567890123, 18446744073709551615, -9223372036854775808, -1e-400, 7, -0]");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(v[0].is_number_float());
  EXPECT_EQ(v[6].get<int64_t>(), 7);
  EXPECT_EQ(v[3].get<uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(v[4].get<int64_t>(), std::numeric_limits<int64_t>::min());
  // Beyond a double the text is kept; below the smallest it reads as zero.
  EXPECT_EQ(enc(v), "[1,1e400,1.2345678901234568e+22,18446744073709551615,-9223372036854775808,-0,7,-0]");
}

TEST(ParseTest, StringsDecodeLikeGo) {
  auto [v, err] = Parse("\"a\\u00e9\\ud83d\\ude00\\ud800x\\udc00\\u0000\xff\\/\\b\"");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(v.get<std::string>(), std::string("a\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx\xef\xbf\xbd\0\xef\xbf\xbd/\b", 20));
}

// Hex digits are accepted in either case, and surrogates come back as they are. Index 7 is past
// the end of the six-byte text, and index 1 lands on the 'u' rather than the backslash; both give
// -1.
TEST(ParseTest, UnicodeEscapeAt) {
  const struct {
    std::string_view text;
    size_t at;
    int32_t want;
  } cases[] = {
      {R"(\u0041)", 0, 0x41},
      {R"(x\uD83d)", 1, 0xD83D},    // either case, surrogates as they are
      {R"(\uffff)", 0, 0xFFFF},
      {R"(\u004)", 0, -1},          // cut short
      {R"(\u00g1)", 0, -1},         // not hexadecimal
      {R"(\n0041)", 0, -1},         // another escape
      {R"(u0041)", 0, -1},          // no backslash
      {R"(\u0041)", 1, -1},         // not at the backslash
      {R"(\u0041)", 7, -1},         // past the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnicodeEscape(c.text, c.at), c.want) << c.text << " at " << c.at;
  }
}

// Unescaped runs, including multibyte é, are copied between escapes, and the tail after the last
// escape is copied too.
TEST(ParseTest, PlainRunsBetweenEscapes) {
  auto [v, err] = Parse(R"("plain run \n then \"q\" and é, \u0041\u00e9 tail")");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(v.get<std::string>(), "plain run \n then \"q\" and é, Aé tail");
  // Raw strings keep their escapes; the runs around them are escaped as usual.
  EXPECT_EQ(enc(Raw(R"("plain <run> \u0041 more é")")), R"("plain \u003crun\u003e \u0041 more é")");
}

// The last duplicate wins even when its type differs, as with the object for "b" replaced by an
// array.
TEST(ParseTest, DuplicateKeysLastWins) {
  auto [v, err] = Parse(R"({"a":1,"b":{"c":1},"a":2,"b":[3]})");
  ASSERT_FALSE(err);
  EXPECT_EQ(enc(v), R"({"a":2,"b":[3]})");
}

TEST(ParseTest, SyntaxErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"{\"a\":1} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"fals", "unexpected end of JSON input"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
  };
  for (const auto& [in, want] : cases) {
    auto [v, err] = Parse(in);
    EXPECT_EQ(err.Text(), want) << in;
    auto [k, kerr] = ParseKeepNumbers(in);
    EXPECT_EQ(kerr.Text(), want) << in;
  }
}

// consumed counts leading white space and ends right after the value. In "  123abc" that is 2
// spaces plus 3 digits, 5. The trailing "abc" and "]" are never examined.
TEST(ParseTest, FirstValueOnly) {
  struct Case {
    std::string in;
    std::string want;  // encoded value, or the error text
    size_t consumed;
  };
  const Case cases[] = {
      {R"({"a":1} {"b":2})", R"({"a":1})", 7},
      {"  123abc", "123", 5},
      {"[1]]", "[1]", 3},
      {"true false", "true", 4},
      {"", "EOF", 0},
      {" \n ", "EOF", 0},
      {"[1", "unexpected EOF", 0},
      {"tru", "unexpected EOF", 0},
      {"[1,]", "invalid character ']' looking for beginning of value", 0},
  };
  for (const auto& c : cases) {
    size_t consumed = 0;
    auto [v, err] = ParseFirst(c.in, &consumed);
    // Error cases keep the error text in want; consumed is checked only on success.
    if (err) {
      EXPECT_EQ(err.Text(), c.want) << c.in;
      continue;
    }
    EXPECT_EQ(enc(v), c.want) << c.in;
    EXPECT_EQ(consumed, c.consumed) << c.in;
  }
  // The end-of-input errors are the exported sentinels, so callers can match them with Is rather
  // than by text.
  EXPECT_TRUE(ParseFirst("").err.Is(ErrEOF));
  EXPECT_TRUE(ParseFirst("{").err.Is(ErrUnexpectedEOF));
}

// 100000 brackets or 20000 nested objects would exhaust the stack of a recursive reader; each
// reader instead stops with Go's max-depth text.
TEST(DepthTest, DeepNestingIsAnErrorNotACrash) {
  const std::string deep(100000, '[');
  EXPECT_EQ(Parse(deep).err.Text(), "invalid character '[' exceeded max depth");
  EXPECT_EQ(ParseFirst(deep).err.Text(), "invalid character '[' exceeded max depth");
  EXPECT_EQ(ParseKeepNumbers(deep).err.Text(), "invalid character '[' exceeded max depth");
  std::string objs;
  for (int i = 0; i < 20000; ++i) objs += "{\"a\":";
  EXPECT_EQ(Parse(objs).err.Text(), "invalid character '{' exceeded max depth");

  // Exactly at the limit is fine, and the value encodes back.
  const std::string at_limit = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto [v, err] = Parse(at_limit);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(enc(v), at_limit);
  // One bracket more than kMaxDepth fails.
  EXPECT_EQ(Parse("[" + at_limit + "]").err.Text(), "invalid character '[' exceeded max depth");

  // Encode refuses what it could not read back.
  json built = json::array();
  json* p = &built;
  // built starts as one array and gains kMaxDepth nested ones, so it has kMaxDepth + 1 levels, one
  // past what Parse accepts.
  for (int i = 0; i < kMaxDepth; ++i) {
    p->push_back(json::array());
    p = &p->back();
  }
  EXPECT_EQ(Encode(built).err.Text(),
            "json: unsupported value: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  // Raw text counts where it stands.
  ordered_json wrapped = ordered_json::array({Raw(at_limit)});
  // Raw text counts from where it stands: 1 level for the outer array plus kMaxDepth inside is one
  // too many, while the same raw text alone at the top (next line) is allowed.
  EXPECT_EQ(Encode(wrapped).err.Text(),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character '[' exceeded max depth");
  EXPECT_FALSE(Encode(Raw(at_limit)).err);
}

// Runs `fn` on a thread with a stack of `kib` KiB.
void onSmallStack(size_t kib, void (*fn)(void*), void* arg) {
  // pthread_create passes a single void*, so the function and its argument travel together in
  // Call. The captureless lambda converts to the C function pointer pthread needs.
  struct Call {
    void (*fn)(void*);
    void* arg;
  } call{fn, arg};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kib * 1024);
  pthread_t t;
  // On failure ASSERT_EQ returns from this function at once; no thread exists then, so there is
  // nothing to join.
  ASSERT_EQ(pthread_create(&t, &attr,
                           [](void* c) -> void* {
                             auto* call = static_cast<Call*>(c);
                             call->fn(call->arg);
                             return nullptr;
                           },
                           &call),
            0);
  // Joining before return keeps call, which lives on this stack frame, alive for the whole run of
  // the thread.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// The lambdas cannot capture because they must become plain function pointers, so inputs and
// results go through State.
TEST(DepthTest, ValuesAtTheLimitFitASmallStack) {
  struct State {
    std::string text = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
    std::string parsed_and_encoded;
    bool copied_equal = false;
  } st;
  // Parsing, encoding and freeing never recurse.
  onSmallStack(
      128,
      [](void* a) {
        auto* st = static_cast<State*>(a);
        auto [v, err] = Parse(st->text);
        // On a parse error the result stays empty and the comparison below fails.
        if (!err) st->parsed_and_encoded = Encode(v).value;
      },
      &st);
  EXPECT_EQ(st.parsed_and_encoded, st.text);
  // nlohmann-json's copies and comparisons do recurse: the cap must leave
  // room for them even in this unoptimised, sanitized build.
  onSmallStack(
      4096,
      [](void* a) {
        auto* st = static_cast<State*>(a);
        auto [v, err] = Parse(st->text);
        json copy = v;
        st->copied_equal = !err && copy == v;
      },
      &st);
  EXPECT_TRUE(st.copied_equal);
}

// The 12-byte piece mixes every kind of byte the writer escapes, and the string grows to at least
// 8 MiB (8 << 20 bytes) before the round trip.
TEST(RoundTripTest, HugeString) {
  std::string s;
  const std::string piece = "a<\"\\\n\xe2\x80\xa8\xc3\xa9\x01/";
  while (s.size() < (8u << 20)) s += piece;
  auto [text, err] = Encode(json(s));
  ASSERT_FALSE(err);
  auto [back, perr] = Parse(text);
  ASSERT_FALSE(perr) << perr.Text();
  // get_ref avoids copying the 8 MiB string, and comparing inside EXPECT_TRUE keeps a failure from
  // printing both strings.
  EXPECT_TRUE(back.get_ref<const std::string&>() == s);
}

// A record in the style of the program's own.
struct Inner {
  std::string x;
  int64_t n = 0;
};
// The non-zero defaults ("preset", the "keep" entry) let tests tell an untouched field from a
// cleared or replaced one.
struct Rec {
  std::string url = "preset";
  bool on = false;
  int64_t count = 0;
  int small = 0;
  uint64_t big = 0;
  double ratio = 0;
  timeutil::Time at;
  std::vector<std::string> args{"preset"};
  std::map<std::string, std::string> env{{"keep", "1"}};
  json raw;
  Inner inner;
  std::vector<Inner> list;
  std::map<std::string, Inner> by_name;
};

void readInner(ObjectReader& r, Inner& in) {
  r.Str("x", in.x);
  r.Int("n", in.n);
}

errs::Error decodeRec(std::string_view text, Rec& rec) {
  // The JSON key "gateway_url" differs from the member name url, and "test.Rec" makes error texts
  // say "Rec".
  return Unmarshal(text, "test.Rec", [&](ObjectReader& r) {
    r.Str("gateway_url", rec.url);
    r.Bool("on", rec.on);
    r.Int("count", rec.count);
    r.Int("small", rec.small);
    r.Uint("big", rec.big);
    r.Double("ratio", rec.ratio);
    r.Time("at", rec.at);
    r.Strings("args", rec.args);
    r.StringMap("env", rec.env);
    r.Raw("raw", rec.raw);
    r.Object("inner", "test.Inner", [&](ObjectReader& ir) { readInner(ir, rec.inner); });
    r.Objects("list", "test.Inner", rec.list, [](ObjectReader& ir, Inner& in) { readInner(ir, in); });
    r.ObjectMap("by_name", "test.Inner", rec.by_name, [](ObjectReader& ir, Inner& in) { readInner(ir, in); });
  });
}

// This test checks several rules. Integer 2 fills a double. big holds the uint64 maximum. env
// merges and keeps "keep". raw keeps the whole value, written sorted. A null list entry and a null
// map entry each yield a default Inner. The unknown key is ignored.
TEST(ObjectReaderTest, DecodesARecord) {
  Rec rec;
  auto err = decodeRec(R"({
    "gateway_url": "https://gw", "on": true, "count": -5, "small": 7, "big": 18446744073709551615,
    "ratio": 2, "at": "2026-01-02T03:04:05.5+01:00", "args": ["a", "b"], "env": {"k": "v"},
    "raw": {"z": 1, "a": [1.5]}, "inner": {"x": "ix", "n": 3},
    "list": [{"x": "l0"}, null, {"n": 2}], "by_name": {"b": {"x": "bx"}, "a": null},
    "unknown": [1, 2, 3]
  })", rec);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(rec.url, "https://gw");
  EXPECT_TRUE(rec.on);
  EXPECT_EQ(rec.count, -5);
  EXPECT_EQ(rec.small, 7);
  EXPECT_EQ(rec.big, 18446744073709551615u);
  EXPECT_EQ(rec.ratio, 2.0);
  EXPECT_EQ(timeutil::FormatRFC3339Nano(rec.at), "2026-01-02T03:04:05.5+01:00");
  EXPECT_EQ(rec.args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rec.env, (std::map<std::string, std::string>{{"keep", "1"}, {"k", "v"}}));  // Go merges maps
  EXPECT_EQ(enc(rec.raw), R"({"a":[1.5],"z":1})");
  EXPECT_EQ(rec.inner.x, "ix");
  EXPECT_EQ(rec.inner.n, 3);
  ASSERT_EQ(rec.list.size(), 3u);
  EXPECT_EQ(rec.list[0].x, "l0");
  EXPECT_EQ(rec.list[1].x, "");
  EXPECT_EQ(rec.list[2].n, 2);
  ASSERT_EQ(rec.by_name.size(), 2u);
  EXPECT_EQ(rec.by_name["b"].x, "bx");
  EXPECT_EQ(rec.by_name["a"].x, "");
}

// rec is reused, so each decode starts from the previous result. The null "at" leaves the time at
// its zero value.
TEST(ObjectReaderTest, MissingNullAndCase) {
  Rec rec;
  ASSERT_FALSE(decodeRec("{}", rec));
  EXPECT_EQ(rec.url, "preset");
  EXPECT_EQ(rec.args, std::vector<std::string>{"preset"});

  ASSERT_FALSE(decodeRec(R"({"gateway_url": null, "on": null, "count": null, "at": null, "inner": null})", rec));
  EXPECT_EQ(rec.url, "preset");
  EXPECT_TRUE(rec.at.IsZero());

  // Go clears lists and maps for null and keeps null as a raw value.
  ASSERT_FALSE(decodeRec(R"({"args": null, "env": null, "raw": null})", rec));
  EXPECT_TRUE(rec.args.empty());
  EXPECT_TRUE(rec.env.empty());
  EXPECT_TRUE(rec.raw.is_null());

  // A key that differs only in case still matches; the exact one wins.
  ASSERT_FALSE(decodeRec(R"({"GATEWAY_URL": "upper"})", rec));
  EXPECT_EQ(rec.url, "upper");
  ASSERT_FALSE(decodeRec(R"({"Gateway_Url": "upper", "gateway_url": "exact"})", rec));
  EXPECT_EQ(rec.url, "exact");

  // A top-level null decodes nothing and is no error.
  Rec fresh;
  // A fresh record shows that a top-level null touches nothing, not even defaults.
  ASSERT_FALSE(decodeRec("null", fresh));
  EXPECT_EQ(fresh.url, "preset");
}

// Each case gets a fresh Rec, so only its own first error is compared. 1.0 is shown as "1" because
// Parse made it a double. 9223372036854775808 is one past int64, and 3000000000 is past the int32
// maximum of 2147483647. Nested errors name the inner record and the key path without any list
// index, as in "Inner.list.n".
TEST(ObjectReaderTest, WrongTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"gateway_url": 5})", "json: cannot unmarshal number into field Rec.gateway_url (a string)"},
      {R"({"on": "true"})", "json: cannot unmarshal string into field Rec.on (true or false)"},
      {R"({"count": "1"})", "json: cannot unmarshal string into field Rec.count (an integer)"},
      {R"({"count": 1.5})", "json: cannot unmarshal number 1.5 into field Rec.count (an integer)"},
      {R"({"count": 1.0})", "json: cannot unmarshal number 1 into field Rec.count (an integer)"},
      {R"({"count": 9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Rec.count (an integer)"},
      {R"({"small": 3000000000})", "json: cannot unmarshal number 3000000000 into field Rec.small (a 32-bit integer)"},
      {R"({"big": -1})", "json: cannot unmarshal number -1 into field Rec.big (a non-negative integer)"},
      {R"({"ratio": [1]})", "json: cannot unmarshal array into field Rec.ratio (a number)"},
      {R"({"args": "x"})", "json: cannot unmarshal string into field Rec.args (a list of strings)"},
      {R"({"args": ["a", 1]})", "json: cannot unmarshal number into field Rec.args (a string)"},
      {R"({"env": []})", "json: cannot unmarshal array into field Rec.env (an object of strings)"},
      {R"({"env": {"a": true}})", "json: cannot unmarshal bool into field Rec.env (a string)"},
      {R"({"inner": "s"})", "json: cannot unmarshal string into field Rec.inner (an object)"},
      {R"({"inner": {"x": 1}})", "json: cannot unmarshal number into field Inner.inner.x (a string)"},
      {R"({"list": {}})", "json: cannot unmarshal object into field Rec.list (a list of objects)"},
      {R"({"list": [{"n": 1}, 2]})", "json: cannot unmarshal number into field Rec.list (an object)"},
      {R"({"list": [{"n": "x"}]})", "json: cannot unmarshal string into field Inner.list.n (an integer)"},
      {R"({"by_name": {"a": {"n": false}}})",
       "json: cannot unmarshal bool into field Inner.by_name.n (an integer)"},
      {R"({"at": 5})", "json: cannot unmarshal number into field Rec.at (an RFC 3339 time string)"},
      {R"({"at": "yesterday"})", R"(json: field Rec.at: "yesterday" is not an RFC 3339 time)"},
      {"[1]", "json: cannot unmarshal array into Rec (an object)"},
      {"\"s\"", "json: cannot unmarshal string into Rec (an object)"},
      {"{", "unexpected end of JSON input"},
  };
  for (const auto& [in, want] : cases) {
    Rec rec;
    EXPECT_EQ(decodeRec(in, rec).Text(), want) << in;
  }
}

// The error that `read` gives with a reader of its own over `v`.
template <class F>
errs::Error FieldErr(const nlohmann::json& v, F read) {
  // The reader is named "pkg.T", so error texts say "T".
  ObjectReader r(v, "pkg.T");
  read(r);
  return r.Err();
}

// Decoding goes on after the first error. url keeps "preset" because its wrong-typed value is
// skipped. count is still read. The bad list element becomes "" while its neighbours are kept.
TEST(ObjectReaderTest, GoesOnAfterAnErrorAndKeepsTheFirst) {
  Rec rec;
  auto err = decodeRec(R"({"gateway_url": 1, "on": 2, "count": 3, "args": ["a", 1, "c"]})", rec);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal number into field Rec.gateway_url (a string)");
  EXPECT_EQ(rec.url, "preset");
  EXPECT_EQ(rec.count, 3);
  EXPECT_EQ(rec.args, (std::vector<std::string>{"a", "", "c"}));

  // Each field's error, from a reader of its own.
  auto [v, perr] = Parse(R"({"a": 1, "b": "x", "c": {"d": []}})");
  ASSERT_FALSE(perr);
  std::string s;
  bool b = false;
  EXPECT_FALSE(FieldErr(v, [&](ObjectReader& r) { r.Str("b", s); }));
  EXPECT_EQ(FieldErr(v, [&](ObjectReader& r) { r.Str("a", s); }).Text(),
            "json: cannot unmarshal number into field T.a (a string)");
  EXPECT_EQ(FieldErr(v, [&](ObjectReader& r) { r.Object("c", "pkg.C", [&](ObjectReader& cr) { cr.Bool("d", b); }); })
                .Text(),
            "json: cannot unmarshal array into field C.c.d (true or false)");
  ObjectReader r(v, "pkg.T");
  r.Str("b", s);
  r.Str("a", s);
  r.Object("c", "pkg.C", [&](ObjectReader& cr) { cr.Bool("d", b); });
  // The later nested error in C does not replace T.a, the first one met.
  EXPECT_EQ(r.Err().Text(), "json: cannot unmarshal number into field T.a (a string)");
  EXPECT_EQ(r.Get("missing"), nullptr);
  ASSERT_NE(r.Get("b"), nullptr);
  // TypeError takes its wording from the caller's want text.
  EXPECT_EQ(FieldErr(v, [&](ObjectReader& fr) { fr.TypeError("b", *fr.Get("b"), "a kind name"); }).Text(),
            "json: cannot unmarshal string into field T.b (a kind name)");
}

// Kept numbers read through ObjectReader like plain ones. The integer error quotes "1.0" as
// written, unlike Parse's "1". 1e-400 reads as 0 and overwrites the 5. 1e400 is beyond a double
// and fails. A wrong-type error for a string field omits the number's text.
TEST(ObjectReaderTest, NumbersKeptAsText) {
  auto [v, err] = ParseKeepNumbers(R"({"i": 12, "f": 1.0, "big": 1e400, "tiny": 1e-400, "d": 0.25})");
  ASSERT_FALSE(err);
  int64_t i = 0;
  EXPECT_FALSE(FieldErr(v, [&](ObjectReader& r) { r.Int("i", i); }));
  EXPECT_EQ(i, 12);
  EXPECT_EQ(FieldErr(v, [&](ObjectReader& r) { r.Int("f", i); }).Text(),
            "json: cannot unmarshal number 1.0 into field T.f (an integer)");
  double d = 0;
  EXPECT_FALSE(FieldErr(v, [&](ObjectReader& r) { r.Double("d", d); }));
  EXPECT_EQ(d, 0.25);
  d = 5;
  EXPECT_FALSE(FieldErr(v, [&](ObjectReader& r) { r.Double("tiny", d); }));
  EXPECT_EQ(d, 0);
  EXPECT_EQ(FieldErr(v, [&](ObjectReader& r) { r.Double("big", d); }).Text(),
            "json: cannot unmarshal number 1e400 into field T.big (a number)");
  std::string s;
  EXPECT_EQ(FieldErr(v, [&](ObjectReader& r) { r.Str("i", s); }).Text(),
            "json: cannot unmarshal number into field T.i (a string)");
}

}  // namespace
}  // namespace jsonx

/*
 * Tests for the wire helpers and the bridge's error texts. Table-driven cases cover which JSON is
 * accepted or refused exactly, how raw bytes are preserved, how LeadingID scans lines that are cut
 * off, and how ids compare by value. Each check prints its input when it fails.
 */
#include "internal/mcpbridge/wire.h"

#include <gtest/gtest.h>

#include "internal/mcpbridge/bridge.h"

namespace mcpbridge {
namespace {

TEST(Compact, KeepsEveryTokenAndDropsOnlySpace) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // Big integers, escapes and exponent signs must survive unchanged. Trailing commas, leading
  // zeros, cut-off strings, raw control bytes, two values, empty text and partial literals must
  // all fail.
  const Case cases[] = {
      {"{ \"id\" : 1.0 ,\n \"result\": {\"a\" : [ 1 , 2 ] } }", R"({"id":1.0,"result":{"a":[1,2]}})"},
      {R"({"id":12345678901234567890123,"x":"\u003c a  b"})", R"({"id":12345678901234567890123,"x":"\u003c a  b"})"},
      {"\t[ ]\r\n", "[]"},
      {R"({"a":1e+5,"b":-0,"c":"<&>"})", R"({"a":1e+5,"b":-0,"c":"<&>"})"},
      {R"({"a":1,})", std::nullopt},
      {R"({"a":01})", std::nullopt},
      {R"({"a":"x)", std::nullopt},
      {"{\"a\":\"\x01\"}", std::nullopt},
      {R"({"a":1} {"b":2})", std::nullopt},
      {"", std::nullopt},
      {"tru", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Compact(c.in), c.want) << c.in;
}

TEST(Decode, ReadsMembersRawAndRefusesWhatIsNoMessage) {
  // The id stays "1.0", and params keeps its inner space, because members are raw views.
  auto m = Decode(R"({"jsonrpc":"2.0","id":1.0,"method":"tools/call","params":{"a":[1, 2]}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "1.0");
  EXPECT_EQ(m->method, "tools/call");
  EXPECT_EQ(m->params, R"({"a":[1, 2]})");
  EXPECT_TRUE(m->IsRequest());

  // A null id is not a request; a missing jsonrpc member still allows one.
  auto null_id = Decode(R"({"id":null,"method":"x"})");
  ASSERT_TRUE(null_id);
  EXPECT_FALSE(null_id->IsRequest());
  auto no_jsonrpc = Decode(R"({"id":"a","method":"x"})");
  ASSERT_TRUE(no_jsonrpc);
  EXPECT_TRUE(no_jsonrpc->IsRequest());

  // Arrays, scalars, non-string method or jsonrpc values, unclosed objects and trailing text are
  // all refused.
  for (const char* bad : {"[1]", "[{\"id\":1,\"method\":\"x\"}]", "5", "\"x\"", R"({"method":5})",
                          R"({"jsonrpc":2})", "{", "{} x"}) {
    EXPECT_FALSE(Decode(bad)) << bad;
  }
}

TEST(LeadingID, FindsTheTopLevelIDInACutLine) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // The nested id inside params is skipped, an object id gives way to a later one, a null or true
  // id yields nothing, and a name without its colon stops the scan.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"params":{"data":"xxxx)", "7"},
      {R"({"id":"a\"b","params":)", R"("a\"b")"},
      {R"({"params":{"id":3},"id":12345678901234567890123,"x":)", "12345678901234567890123"},
      {R"({"id":{"n":1},"id":2,"p":)", "2"},
      {R"({"id":null,"method":"x","params":{)", std::nullopt},
      {R"({"id":true,)", std::nullopt},
      {R"({"method":"x","params":{"data":"xxxx)", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {R"({"i)", std::nullopt},
      {R"({"a" 1, "id": 2})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LeadingID(c.in), c.want) << c.in;
}

TEST(IDs, NumbersMeetWhateverTheirFormStringsDoNot) {
  // Numbers compare as doubles whatever their spelling; a string never equals a number; escapes
  // are resolved before comparing.
  EXPECT_TRUE(SameID("1", "1.0"));
  EXPECT_TRUE(SameID("1", "1e0"));
  EXPECT_FALSE(SameID("1", "\"1\""));
  EXPECT_TRUE(SameID("\"a\"", "\"\\u0061\""));
  EXPECT_FALSE(SameID("1", "x"));
  EXPECT_EQ(IDKey("5"), IDKey("5.0"));
  EXPECT_NE(IDKey("5"), IDKey("\"5\""));
  EXPECT_EQ(IDKey("not json"), "not json");

  EXPECT_TRUE(IsAnswerTo(R"({"jsonrpc":"2.0","id":1.0,"result":{}})", "1"));
  EXPECT_TRUE(IsAnswerTo(R"({"id":1,"error":{"code":1}})", "1"));
  // A string "1" is not an answer to numeric id 1. Neither is a method-bearing line, a line
  // without result or error, or any line when the id is empty.
  EXPECT_FALSE(IsAnswerTo(R"({"id":"1","result":{}})", "1"));
  EXPECT_FALSE(IsAnswerTo(R"({"id":1,"method":"x","result":{}})", "1"));
  EXPECT_FALSE(IsAnswerTo(R"({"id":1})", "1"));
  EXPECT_FALSE(IsAnswerTo(R"({"id":1,"result":{}})", ""));
}

TEST(ClientToken, KeepsPlainCharactersOnly) {
  struct Case {
    std::string params, want;
  };
  // The cases cover space removal, an empty version leaving only the name, non-ASCII characters
  // emptying the token, a numeric name, the 64-byte cap and empty params.
  const Case cases[] = {
      {R"({"clientInfo":{"name":"Claude Desktop","version":"1.2.3"}})", "ClaudeDesktop/1.2.3"},
      {R"j({"clientInfo":{"name":"a/b (c)","version":""}})j", "abc"},
      {R"({"clientInfo":{"name":"ü","version":"1"}})", ""},
      {R"({"clientInfo":{"name":5,"version":"1"}})", ""},
      {R"({"clientInfo":{"name":")" + std::string(80, 'n') + R"(","version":"1"}})", std::string(64, 'n') + "/1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientToken(c.params), c.want) << c.params;
}

TEST(Redact, CutsQueriesOutOfErrorTexts) {
  // Everything from "?" up to the next space or closing quote is removed from error texts.
  EXPECT_EQ(redactText(R"j(Post "https://mcp.test/x?token=abc": EOF)j"), R"j(Post "https://mcp.test/x": EOF)j");
  EXPECT_EQ(redactText("a?b c?d"), "a c");
  EXPECT_EQ(redactText("tail?secret"), "tail");
  EXPECT_EQ(redactText("no query"), "no query");
  EXPECT_EQ(failText(SignIn("Run login.")), "Run login.");
  EXPECT_EQ(failText(errs::Error::New("x?y")),
            "Could not reach your organization's MCP gateway: x. Try again in a moment.");
  // 403 and 401 share one text.
  EXPECT_EQ(statusText(403), statusText(401));
  EXPECT_EQ(statusText(307), "Your organization's MCP gateway answered 307; try again in a moment.");
}

}  // namespace
}  // namespace mcpbridge

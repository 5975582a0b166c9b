/*
 * Runs both settings-document kinds against fixed inputs: which texts the JSON openers accept or
 * refuse and with what message, how slash-separated key paths are read, set and deleted, and how
 * the rewritten file then looks. The TOML cases check that a set or delete touches only the apps
 * line of features for each layout, and that refused edits leave the text and dirty flag alone.
 * The last test also calls the layout helpers directly.
 */
#include <gtest/gtest.h>

#include "internal/mcp/offdoc.h"
#include "internal/jsonx/jsonx.h"

namespace mcp {
namespace {

using nlohmann::json;

TEST(JSONDoc, OpenGetSetDel) {
  const std::string notObject = "not a JSON object; fix it so tolvane can turn off other MCP servers";
  const std::string comments = "has comments, which tolvane keeps as written; remove them so tolvane can update it";
  // Each row gives the input, whether openJSONCDoc is used instead of openJSONDoc, and the
  // expected error text, where empty means the open succeeds.
  const struct {
    std::string data;
    bool jsonc;
    std::string err;
  } opens[] = {
      {" \n", false, ""},
      {"{\"a\":1,}", true, ""},
      {"{\"a\":1}", false, ""},
      {"[1]", false, notObject},
      {"null", false, notObject},
      {"{\"a\":1} {\"b\":2}", false, notObject},  // a rewrite would drop the tail
      {"{\"a\":\"\xc3\"}", false, notObject},      // or replace the byte
      {"// mine\n{\"a\":1}", true, comments},
      {"{\"a\":1 /* open", true, comments},
  };
  for (const auto& o : opens) {
    SCOPED_TRACE(o.data);
    // Only the error text is compared; the opened document is dropped.
    auto [doc, err] = o.jsonc ? openJSONCDoc(o.data) : openJSONDoc(o.data);
    EXPECT_EQ(err.Text(), o.err);
  }

  // The 1.50 here is expected back as 1.50 in the rewritten bytes, so numbers must keep their
  // written form.
  auto [doc, err] = openJSONDoc(R"({"z":1.50,"chat.mcp.access":"all","mcp":{"allowed":["a"],"x":1},"gem":"s"})");
  ASSERT_FALSE(err);
  EXPECT_EQ(doc->get("chat.mcp.access"), (std::pair<std::string, bool>{"\"all\"", true}));  // a dot is part of the key
  EXPECT_EQ(doc->get("mcp/allowed"), (std::pair<std::string, bool>{"[\"a\"]", true}));
  EXPECT_FALSE(doc->get("mcp/none").second);
  // "gem" holds a string, so a path through it reads as absent rather than failing.
  EXPECT_FALSE(doc->get("gem/x").second);
  EXPECT_FALSE(doc->dirty());

  // Setting through a non-object is refused, unlike the read above.
  EXPECT_EQ(doc->set("gem/allowed", "[]").Text(),
            "gem is not an object; fix it so tolvane can apply your organization's MCP rule");
  EXPECT_TRUE(doc->set("a/b", "{").Text().size() > 0);
  // Neither refused set marks the document dirty.
  EXPECT_FALSE(doc->dirty());
  // Missing parents "new" and "deep" are created as objects, and 10.0 keeps its form.
  ASSERT_FALSE(doc->set("new/deep/key", "10.0"));
  ASSERT_FALSE(doc->del("mcp/allowed"));  // "mcp" still holds x
  // Deleting an absent key succeeds quietly.
  ASSERT_FALSE(doc->del("absent/key"));
  EXPECT_TRUE(doc->dirty());
  // The rewrite sorts keys, indents by two spaces and ends with a newline.
  EXPECT_EQ(doc->bytes().value,
            "{\n"
            "  \"chat.mcp.access\": \"all\",\n"
            "  \"gem\": \"s\",\n"
            "  \"mcp\": {\n"
            "    \"x\": 1\n"
            "  },\n"
            "  \"new\": {\n"
            "    \"deep\": {\n"
            "      \"key\": 10.0\n"
            "    }\n"
            "  },\n"
            "  \"z\": 1.50\n"
            "}\n");
  ASSERT_FALSE(doc->del("mcp/x"));  // the emptied "mcp" goes too
  // Here "deep" is left empty and removed, but "new" then stays as an empty object.
  ASSERT_FALSE(doc->del("new/deep/key"));  // one level only
  // Parsed comparison, so 1.50 and 1.5 are equal here.
  EXPECT_EQ(json::parse(doc->bytes().value), json::parse(R"({"chat.mcp.access":"all","gem":"s","new":{},"z":1.5})"));
}

TEST(CodexDoc, Edits) {
  const struct {
    std::string name, before;
    std::optional<std::string> set;  // the JSON value set; none: the key is removed
    std::string after, err;
  } cases[] = {
      {"no features table", "model = \"m\"\n", "false", "model = \"m\"\n\n[features]\napps = false\n", ""},
      {"no final newline", "model = \"m\"", "false", "model = \"m\"\n\n[features]\napps = false\n", ""},
      {"empty file", "", "false", "[features]\napps = false\n", ""},
      {"removed again", "model = \"m\"\n\n[features]\napps = false\n", std::nullopt, "model = \"m\"\n", ""},
      {"the value alone changes", "[features]\n  apps = true # mine\nx = 1\n", "false",
       "[features]\n  apps = false # mine\nx = 1\n", ""},
      {"root dotted apps", "features.apps = true\nmodel = \"m\"\n", "false", "features.apps = false\nmodel = \"m\"\n",
       ""},
      {"after a root dotted feature", "features.web = true\nmodel = \"m\"\n[t]\n", "false",
       "features.web = true\nfeatures.apps = false\nmodel = \"m\"\n[t]\n", ""},
      {"under the header", "[features]\nweb = true\n", "false", "[features]\napps = false\nweb = true\n", ""},
      {"a header on the last line", "[features]", "false", "[features]\napps = false\n", ""},
      {"other keys keep the header", "[features]\nweb = true\napps = false\n", std::nullopt, "[features]\nweb = true\n",
       ""},
      {"nothing to remove", "model = \"m\"\n", std::nullopt, "model = \"m\"\n", ""},
      {"an integer", "", "2.0", "[features]\napps = 2\n", ""},
      {"inline features", "features = { apps = true }\n", "false", "features = { apps = true }\n",
       "config.toml sets features as an inline table; write it as a [features] table so tolvane can turn off ChatGPT "
       "apps"},
      {"inline features, removing", "features = { apps = true }\n", std::nullopt, "features = { apps = true }\n",
       "config.toml sets features as an inline table; write it as a [features] table so tolvane can turn off ChatGPT "
       "apps"},
      {"a multi-line value", "[features]\napps = \"\"\"\ntrue\n\"\"\"\n", "false", "[features]\napps = \"\"\"\ntrue\n\"\"\"\n",
       "config.toml could not be changed safely; set [features] apps by hand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [doc, err] = openCodexDoc(c.before);
    ASSERT_FALSE(err) << err.Text();
    // A present `set` is passed as JSON text; an absent one means the key is deleted.
    errs::Error e = c.set ? doc->set("features.apps", *c.set) : doc->del("features.apps");
    EXPECT_EQ(e.Text(), c.err);
    EXPECT_EQ(doc->bytes().value, c.after);
    // Dirty exactly when the bytes changed, so refusals and "nothing to remove" stay clean.
    EXPECT_EQ(doc->dirty(), c.after != c.before);
    if (c.err.empty() && c.set) {
      // The "2.0" row is expected back as the integer 2; every other value reads back as the text
      // that was set.
      EXPECT_EQ(doc->get("features.apps"), (std::pair<std::string, bool>{json::parse(*c.set).dump() == "2.0" ? "2" : *c.set, true}));
    }
  }
}

TEST(CodexDoc, RefusalsAndLayout) {
  // Invalid TOML is refused at open, before any edit.
  EXPECT_EQ(openCodexDoc("model = \n").err.Text(), "not valid TOML; fix it so tolvane can turn off ChatGPT apps");
  auto [doc, err] = openCodexDoc("[features]\napps = true\n");
  ASSERT_FALSE(err);
  EXPECT_EQ(doc->set("features.web", "true").Text(), "only the apps feature can be written to config.toml");
  // Invalid JSON for apps gets the same refusal as a foreign key.
  EXPECT_EQ(doc->set("features.apps", "{").Text(), "only the apps feature can be written to config.toml");
  // Deleting a key other than apps is a quiet no-op, and the checks below confirm nothing changed.
  EXPECT_FALSE(doc->del("features.web"));
  EXPECT_FALSE(doc->get("features.web").second);
  EXPECT_FALSE(doc->dirty());

  // A header inside a multi-line string is no header.
  const std::string text = "notes = \"\"\"\n[features]\napps = 1\n\"\"\"\n[features]\nweb = 1\n";
  auto [l, lerr] = findCodexFeatures(text);
  ASSERT_FALSE(lerr);
  EXPECT_EQ(l.tableStart, static_cast<long>(text.find("[features]\nweb")));
  // "[features]\n" is 11 bytes, so tableEnd is the byte after the header's newline.
  EXPECT_EQ(l.tableEnd, l.tableStart + 11);
  EXPECT_EQ(l.appsStart, -1);
  EXPECT_EQ(lineStart("ab\ncd", 4), 3u);
  // With no newline after "cd", the end is the length of the data, 5.
  EXPECT_EQ(lineEnd("ab\ncd", 4), 5u);
  // The blank line before the empty header goes with it.
  EXPECT_EQ(dropEmptyFeatures("a = 1\n\n[features]\n"), "a = 1\n");
  // A [features.x] table counts as something under the header, so it stays.
  EXPECT_EQ(dropEmptyFeatures("[features]\n[features.x]\n"), "[features]\n[features.x]\n");
  // The error is expected here because "a" changed, which is more than apps.
  EXPECT_TRUE(sameExceptApps("a = 1\n", "a = 2\n", std::nullopt));
  // Adding a [features] table that sets apps to the given value passes.
  EXPECT_FALSE(sameExceptApps("a = 1\n", "a = 1\n[features]\napps = true\n", json(true)));
}

}  // namespace
}  // namespace mcp

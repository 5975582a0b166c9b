// The application catalogue over the pipe: the application folders read as
// bundles, running applications, names, folding, sorting and facts.
#include <gtest/gtest.h>

#include "desk.h"
#include "driver.h"

namespace inpute2e {
namespace {

json row(const char* name, const char* id, bool running) {
  return json{{"name", name}, {"bundle_id", id}, {"running", running}};
}

// A desk with the catalogue's edge cases in its folders.
struct Catalogue {
  TempDesk desk;
  std::string scenario;

  Catalogue() {
    desk.app("/Applications/Alpha.app", "com.ex.alpha", "Alpha");
    // The same identifier in other letter case, later in the folder order.
    desk.app("/Users/person/Applications/Alpha Copy.app", "COM.EX.ALPHA", "Alpha Copy");
    desk.app("/Applications/Utilities/Zebra.app", "com.ex.zebra", "Zebra");
    desk.app("/System/Applications/éclair.app", "com.ex.eclair", "éclair");
    desk.app("/Users/person/Applications/Setapp/Eagle.app", "com.setapp.eagle", "Eagle");
    desk.app("/Applications/Setapp/apple.app", "com.ex.apple", "apple");
    // Not installed entries: a capital extension, a hidden bundle, no
    // identifier, a bundle inside another folder.
    desk.app("/Applications/Upper.APP", "com.ex.upper", "Upper");
    desk.app("/Applications/.Hidden.app", "com.ex.hidden", "Hidden");
    desk.bundle("/Applications/NoId.app", Text("CFBundleName", "No Id"));
    desk.app("/Applications/Games/Inner.app", "com.ex.inner", "Inner");
    // Names from the property-list keys in their order: the localized
    // display name is present but empty, so the file name wins.
    desk.bundle("/Applications/Loc.app",
                Text("CFBundleIdentifier", "com.ex.loc") + Text("CFBundleDisplayName", "Plain Display"),
                "\"CFBundleDisplayName\" = \"\";\n\"CFBundleName\" = \"Localized Name\";\n");
    desk.bundle("/Applications/Shown.app", Text("CFBundleIdentifier", "com.ex.shown") +
                                               Text("CFBundleDisplayName", "Shown &amp; Told") +
                                               Text("CFBundleName", "Other"));
    desk.bundle("/Applications/Numbered.app",
                Text("CFBundleIdentifier", "com.ex.numbered") + "<key>CFBundleName</key><integer>5</integer>\n");
    scenario = desk.scenario(json::parse(R"({
      "apps": [
        {"pid": 1, "bundleId": "com.ex.zebra", "name": "Zebra", "path": "/Applications/Utilities/Zebra.app"},
        {"pid": 2, "bundleId": "com.ex.inner", "name": "Inner", "path": "/Applications/Games/Inner.app"},
        {"pid": 3, "bundleId": "com.ex.agent", "name": "Agent", "regular": false},
        {"pid": 4, "name": "No Bundle"}
      ],
      "defaultBrowser": "COM.EX.SHOWN",
      "keyboards": ["U.S.", "", "ABC – Extended"]
    })"));
  }
};

TEST(Catalogue, AppsListsFoldersAndRunningApplicationsSorted) {
  Catalogue c;
  Result r = RunHelper(Lines({R"({"op":"apps"})", R"({"op":"apps","runningOnly":true})",
                              R"({"op":"apps","query":"SETAPP"})", R"({"op":"apps","query":" ECLAIR.App"})"}),
                       c.scenario);
  ASSERT_EQ(r.replies.size(), 4u);
  json all = {row("Alpha", "com.ex.alpha", false),       row("apple", "com.ex.apple", false),
              row("Eagle", "com.setapp.eagle", false),   row("éclair", "com.ex.eclair", false),
              row("Inner", "com.ex.inner", true),        row("Loc", "com.ex.loc", false),
              row("Numbered", "com.ex.numbered", false), row("Shown & Told", "com.ex.shown", false),
              row("Zebra", "com.ex.zebra", true)};
  EXPECT_EQ(r.replies[0]["apps"], all);
  EXPECT_EQ(r.replies[1]["apps"], json({row("Inner", "com.ex.inner", true), row("Zebra", "com.ex.zebra", true)}));
  EXPECT_EQ(r.replies[2]["apps"], json({row("Eagle", "com.setapp.eagle", false)}));
  EXPECT_EQ(r.replies[3]["apps"], json({row("éclair", "com.ex.eclair", false)}));
}

TEST(Catalogue, NoRootNoCatalogue) {
  TempDesk desk;
  json s = {{"apps", json::parse(R"([{"pid": 1, "bundleId": "com.ex.x", "name": "X"}])")}};
  s["root"] = nullptr;
  Result r = RunHelper(Lines({R"({"op":"apps"})"}), desk.scenario(s));
  ASSERT_EQ(r.replies.size(), 1u);
  EXPECT_EQ(r.replies[0], json::parse(R"({"ok":true,"apps":[{"name":"X","bundle_id":"com.ex.x","running":true}]})"));
}

TEST(Catalogue, Facts) {
  Catalogue c;
  TempDesk bare;
  Result with = RunHelper(Lines({R"({"op":"facts"})"}), c.scenario);
  Result without = RunHelper(Lines({R"({"op":"facts"})"}), bare.scenario(json::object()));
  ASSERT_EQ(with.replies.size(), 1u);
  EXPECT_EQ(with.replies[0],
            json::parse(R"({"ok":true,"default_browser":"Shown & Told","keyboards":["U.S.","ABC – Extended"]})"));
  ASSERT_EQ(without.replies.size(), 1u);
  EXPECT_EQ(without.replies[0], json::parse(R"({"ok":true,"keyboards":[]})"));
}

TEST(Catalogue, OpenAppResolvesNames) {
  Catalogue c;
  for (int i = 1; i <= 12; i++) {
    std::string n = (i < 10 ? "Tool 0" : "Tool ") + std::to_string(i);
    c.desk.app("/Applications/" + n + ".app", "com.tools.t" + std::to_string(i), n);
  }
  // Twelve tools and two exact-versus-prefix names.
  c.desk.app("/Applications/Note.app", "com.ex.note", "Note");
  c.desk.app("/Applications/Notebook.app", "com.ex.notebook", "Notebook");
  struct Case {
    const char* app;
    const char* wantName;  // resolved entry, or empty for the failure below
    const char* wantError;
    size_t candidates;
  } cases[] = {
      {"note", "Note", "", 0},               // exact beats the prefix match of Notebook
      {"no", "", "ambiguous", 2},            // both begin with it
      {"tool", "", "ambiguous", 8},          // twelve match: the first eight
      {".app", "", "ambiguous", 8},          // folds to nothing: every entry matches by prefix
      {"  ECLAIR.APP\n", "éclair", "", 0},   // trimmed, folded
      {"Shown.app", "Shown & Told", "", 0},  // the bundle's file name
      {"com.ex.ZEBRA", "Zebra", "", 0},      // a bundle identifier, any case
      {"ex.numb", "Numbered", "", 0},        // part of an identifier
      {"Games", "", "app_not_found", 0},
  };
  std::vector<std::string> lines;
  for (const auto& k : cases) lines.push_back(json{{"op", "open_app"}, {"app", k.app}, {"waitSeconds", 1}}.dump());
  Result r = RunHelper(Lines(lines), c.desk.scenario(json::parse(R"({})"), "tools.json"));
  ASSERT_EQ(r.replies.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& k = cases[i];
    const json& reply = r.replies[i];
    SCOPED_TRACE(k.app);
    if (*k.wantName) {
      EXPECT_EQ(reply["ok"], true);
      EXPECT_EQ(reply["name"], k.wantName);
      continue;
    }
    EXPECT_EQ(reply["error"], k.wantError);
    ASSERT_EQ(reply["candidates"].size(), k.candidates);
  }
  json tools = r.replies[2]["candidates"];
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(tools[i], json({{"name", "Tool 0" + std::to_string(i + 1)}, {"bundle_id", "com.tools.t" + std::to_string(i + 1)}}));
  }
}

}  // namespace
}  // namespace inpute2e

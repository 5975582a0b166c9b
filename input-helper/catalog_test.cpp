#include "input-helper/catalog.h"

#include <gtest/gtest.h>

namespace input {
namespace {

TEST(Catalog, Folded) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Safari", "safari"},
      {"  \tSafari.APP\t ", "safari"},
      {"safari.app", "safari"},
      {"Café Crème", "cafe creme"},
      {"Cafe\xCC\x81", "cafe"},  // a combining accent
      {"ÅNGSTRÖM Łódź", "angstrom łodz"},
      {".app", ""},
      {"   ", ""},
      {"\nSafari\n", "\nsafari\n"},  // line ends are not trimmed
      {"Safari.app.app", "safari.app"},
  };
  for (const auto& c : cases) EXPECT_EQ(folded(c.in), c.want) << c.in;
}

TEST(Catalog, AppNameTakesTheFirstPresentKey) {
  auto text = [](const char* v) { return PlistEntry{true, v}; };
  PlistEntry number{false, ""};
  struct Case {
    PlistDict localized, info;
    const char* want;
  } cases[] = {
      {{}, {{"CFBundleName", text("Plain Name")}}, "Plain Name"},
      {{{"CFBundleName", text("Localized Name")}}, {{"CFBundleDisplayName", text("Display")}}, "Display"},
      {{{"CFBundleDisplayName", text("")}}, {{"CFBundleName", text("Name")}}, "Some App"},
      {{}, {{"CFBundleDisplayName", number}, {"CFBundleName", text("Name")}}, "Some App"},
      {{{"CFBundleName", text("Localized")}}, {{"CFBundleName", text("Plain")}}, "Localized"},
      {{}, {}, "Some App"},
  };
  for (const auto& c : cases) {
    BundleInfo b{"com.ex", c.info, c.localized};
    EXPECT_EQ(appName("/Applications/Some App.app", b), c.want);
  }
  EXPECT_EQ(appName("/Applications/Some.Thing.app", std::nullopt), "Some.Thing");
}

}  // namespace
}  // namespace input

#include "input-helper/plist.h"

#include <gtest/gtest.h>

namespace input {
namespace {

TEST(Plist, TopLevelDictionaryTextAndOtherValues) {
  auto d = ParsePlistXml(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <!-- a comment -->
  <key>CFBundleIdentifier</key>
  <string>com.ex.a&amp;b</string>
  <key>CFBundleName</key><string>Caf&#233; &#x263A; &lt;x&gt;</string>
  <key>Empty</key><string/>
  <key>Flag</key><true/>
  <key>Count</key><integer>3</integer>
  <key>Nested</key><dict><key>Inner</key><string>no</string><key>List</key><array><string>a</string></array></dict>
  <key>After</key><string>yes</string>
</dict>
</plist>)");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 7u);
  EXPECT_EQ((*d)["CFBundleIdentifier"].text, "com.ex.a&b");
  EXPECT_EQ((*d)["CFBundleName"].text, "Café ☺ <x>");
  EXPECT_TRUE((*d)["Empty"].isText);
  EXPECT_EQ((*d)["Empty"].text, "");
  EXPECT_FALSE((*d)["Flag"].isText);
  EXPECT_FALSE((*d)["Count"].isText);
  EXPECT_FALSE((*d)["Nested"].isText);
  EXPECT_EQ(d->count("Inner"), 0u);
  EXPECT_EQ((*d)["After"].text, "yes");
}

TEST(Plist, Malformed) {
  for (const char* text : {"", "<plist>", "<plist><array/></plist>", "<dict></dict>",
                           "<plist><dict><key>A</key></dict></plist>",
                           "<plist><dict><key>A</key><string>x &bogus; y</string></dict></plist>",
                           "<plist><dict><string>no key</string></dict></plist>"}) {
    EXPECT_FALSE(ParsePlistXml(text)) << text;
  }
  auto empty = ParsePlistXml("<plist><dict/></plist>");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Plist, StringsFile) {
  auto d = ParseStringsFile("/* Localized */\n\"CFBundleDisplayName\" = \"\";\n// line\n\"CFBundleName\" = \"Say \\\"Hi\\\"\";\n");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["CFBundleDisplayName"].text, "");
  EXPECT_TRUE((*d)["CFBundleDisplayName"].isText);
  EXPECT_EQ((*d)["CFBundleName"].text, "Say \"Hi\"");
  EXPECT_FALSE(ParseStringsFile("\"A\" = \"b\""));
  EXPECT_FALSE(ParseStringsFile("A = \"b\";"));
}

}  // namespace
}  // namespace input

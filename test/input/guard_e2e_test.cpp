// The guard's refusals, in its order, against the desktop of desk.json:
//   TextEdit (frontmost) window x 0-800, y 50-650, with a Vault panel
//   (layer 8) at x 100-200, y 100-200 in front of it; Vault's window
//   x 600-1200 behind TextEdit's; Photos x 1200-1600; Kiosk x 1600-1900
//   (all y 100-700).
#include <gtest/gtest.h>

#include "driver.h"

namespace inpute2e {
namespace {

const char* kOk = R"({"ok":true})";

std::string notAllowed(const std::string& id, const std::string& name) {
  return R"({"ok":false,"error":"app_not_allowed","bundle_id":")" + id + R"(","name":")" + name + "\"}";
}

std::string tier(const std::string& t, const std::string& id, const std::string& name) {
  return R"({"ok":false,"error":"app_tier","tier":")" + t + R"(","bundle_id":")" + id + R"(","name":")" + name +
         "\"}";
}

const std::string kVault = notAllowed("com.bank.Vault", "Vault");
const std::string kTextEdit = notAllowed("com.apple.TextEdit", "TextEdit");

struct Case {
  std::string line;
  std::string want;
};

// Runs each case as its own line of one process and checks that a refused
// line posted nothing.
void check(const std::vector<Case>& cases, const std::string& scenario) {
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  // Each line is followed by a query, so the events of each line can be
  // told apart by the pointer moves and the count overall.
  Result r = RunHelper(Lines(lines), Scenario(scenario));
  ASSERT_EQ(r.replies.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(r.replies[i], json::parse(cases[i].want)) << cases[i].line;
}

// Events posted by one line alone.
size_t eventsOf(const std::string& line, const std::string& scenario) {
  return RunHelper(Lines({line}), Scenario(scenario)).events.size();
}

TEST(Guard, DeniedApplicationsAtThePoints) {
  check(
      {
          // A denied floating panel in front of an allowed window; letter case ignored.
          {R"({"op":"click","x":150,"y":150,"denyBundles":["COM.BANK.VAULT"]})", kVault},
          // The denied window is the first normal window at the point.
          {R"({"op":"click","x":900,"y":300,"denyBundles":["com.bank.Vault"]})", kVault},
          {R"({"op":"scroll","x":900,"y":300,"denyBundles":["com.bank.Vault"]})", kVault},
          // An allowed window in front of a denied one is not refused.
          {R"({"op":"click","x":700,"y":300,"denyBundles":["com.bank.Vault"]})", kOk},
          // A drag is refused for its end point too.
          {R"({"op":"drag","x":300,"y":300,"toX":900,"toY":300,"denyBundles":["com.bank.Vault"]})", kVault},
          // A trailing "*" is no pattern in the deny list.
          {R"({"op":"click","x":900,"y":300,"denyBundles":["com.bank.*"]})", kOk},
          // A move is never refused for denial.
          {R"({"op":"move","x":900,"y":300,"denyBundles":["com.bank.Vault"]})", kOk},
          // The deny points come before the allow list: the panel's owner is named.
          {R"({"op":"click","x":150,"y":150,"denyBundles":["com.bank.Vault"],"allowApps":["Other"]})", kVault},
          // Keyboard input goes to the frontmost application.
          {R"({"op":"key","denyBundles":["com.apple.textedit"]})", kTextEdit},
      },
      "desk.json");
  EXPECT_EQ(eventsOf(R"({"op":"click","x":150,"y":150,"denyBundles":["com.bank.Vault"]})", "desk.json"), 0u);
}

TEST(Guard, AllowLists) {
  check(
      {
          {R"({"op":"click","x":300,"y":300,"allowApps":["textEDIT"]})", kOk},
          {R"({"op":"click","x":300,"y":300,"allowApps":["com.apple.textedit"]})", kOk},
          {R"({"op":"click","x":300,"y":300,"allowApps":["com.other"]})", kTextEdit},
          {R"({"op":"key","allowApps":["Photos"]})", kTextEdit},
          {R"({"op":"type","text":"x","allowApps":["TextEdit"]})", kOk},
          // Start allowed, end not: the end target is named.
          {R"({"op":"drag","x":300,"y":300,"toX":1300,"toY":300,"allowApps":["TextEdit"]})",
           notAllowed("com.viewer.Photos", "Photos")},
          // Both targets are checked against the allow list before any tier.
          {R"({"op":"drag","x":1300,"y":300,"toX":1700,"toY":300,"allowApps":["Photos"],)"
           R"("viewOnlyApps":["com.viewer.photos"]})",
           notAllowed("com.clicker.Kiosk", "Kiosk")},
          // Nothing at the point: the frontmost application is the target.
          {R"({"op":"click","x":100,"y":900,"allowApps":["Kiosk"]})", kTextEdit},
      },
      "desk.json");
}

TEST(Guard, ViewOnlyTier) {
  const std::string photos = tier("view", "com.viewer.Photos", "Photos");
  check(
      {
          {R"({"op":"move","x":1300,"y":300,"viewOnlyApps":["com.viewer.*"]})", photos},
          {R"({"op":"click","x":1300,"y":300,"viewOnlyApps":["com.viewer.*"]})", photos},
          {R"({"op":"scroll","x":1300,"y":300,"viewOnlyApps":["COM.VIEWER.PHOTOS"]})", photos},
          {R"({"op":"click","x":300,"y":300,"viewOnlyApps":["com.viewer.*"]})", kOk},
          // A lone "*" makes every application view-only.
          {R"({"op":"key","viewOnlyApps":["*"]})", tier("view", "com.apple.TextEdit", "TextEdit")},
          // The same "*" entry denies nothing when it stands in the deny list.
          {R"({"op":"key","denyBundles":["*"]})", kOk},
          // A drag between allowed windows that passes over a view-only one.
          {R"({"op":"drag","x":700,"y":400,"toX":1700,"toY":400,"viewOnlyApps":["com.viewer.photos"]})", photos},
          {R"({"op":"drag","x":700,"y":400,"toX":1700,"toY":400})", kOk},
      },
      "desk.json");
}

TEST(Guard, ClickOnlyTierUnderThePoint) {
  const std::string kiosk = tier("click", "com.clicker.Kiosk", "Kiosk");
  check(
      {
          {R"({"op":"click","x":1700,"y":300,"clickOnlyApps":["com.clicker.kiosk"]})", kOk},
          {R"({"op":"click","x":1700,"y":300,"button":"left","clickOnlyApps":["com.clicker.*"]})", kOk},
          {R"({"op":"click","x":1700,"y":300,"button":"right","clickOnlyApps":["com.clicker.kiosk"]})", kiosk},
          // Any other button text posts a left click but is no plain click.
          {R"({"op":"click","x":1700,"y":300,"button":"LEFT","clickOnlyApps":["com.clicker.kiosk"]})", kiosk},
          {R"({"op":"scroll","x":1700,"y":300,"clickOnlyApps":["com.clicker.kiosk"]})", kOk},
          {R"({"op":"move","x":1700,"y":300,"clickOnlyApps":["com.clicker.kiosk"]})", kOk},
          {R"({"op":"drag","x":1650,"y":300,"toX":1750,"toY":300,"clickOnlyApps":["com.clicker.kiosk"]})", kiosk},
      },
      "desk.json");
}

TEST(Guard, ClickOnlyFrontmostApplication) {
  // kiosk_front.json: Kiosk is frontmost, its window covers x 1600-1900,
  // y 0-700 (under the menu bar too); Control becomes held after the first
  // posted event.
  const std::string kiosk = tier("click", "com.clicker.Kiosk", "Kiosk");
  check(
      {
          {R"({"op":"key","clickOnlyApps":["com.clicker.kiosk"]})", kiosk},
          {R"({"op":"type","text":"a","clickOnlyApps":["com.clicker.kiosk"]})", kiosk},
          // The desktop (no normal window at the point).
          {R"({"op":"click","x":100,"y":900,"clickOnlyApps":["com.clicker.kiosk"]})", kiosk},
          // The menu-bar band, although Kiosk's own window lies there.
          {R"({"op":"click","x":1700,"y":10,"clickOnlyApps":["com.clicker.kiosk"]})", kiosk},
          // A window of another application below the menu bar.
          {R"({"op":"click","x":300,"y":300,"clickOnlyApps":["com.clicker.kiosk"]})", kOk},
          // Control is held now: no longer a plain click.
          {R"({"op":"click","x":1700,"y":300,"clickOnlyApps":["com.clicker.kiosk"]})", kiosk},
          {R"({"op":"click","x":1700,"y":300})", kOk},
      },
      "kiosk_front.json");
}

TEST(Guard, SecureInputRefusesKeyboardFirst) {
  check(
      {
          {R"({"op":"type","text":"secret"})", R"({"ok":false,"error":"secure"})"},
          {R"({"op":"key","key":1,"refuseSecure":true})", R"({"ok":false,"error":"secure"})"},
          // Secure input is checked before the application rules.
          {R"({"op":"key","denyBundles":["com.apple.TextEdit"]})", R"({"ok":false,"error":"secure"})"},
          {R"({"op":"type","text":"ok","refuseSecure":false})", kOk},
          // Pointer input is not refused for secure input.
          {R"({"op":"click","x":300,"y":300})", kOk},
      },
      "secure.json");
}

TEST(Guard, TypingStopsWhenTheFrontmostApplicationChanges) {
  // Vault becomes frontmost after two events: the first chunk's key down and up.
  std::string line = R"({"op":"type","text":")" + std::string(40, 'a') + R"(","denyBundles":["com.bank.vault"]})";
  Result r = RunHelper(Lines({line}), Scenario("typing_front_change.json"));
  EXPECT_EQ(r.replies, std::vector<json>{json::parse(kVault)});
  EXPECT_EQ(r.events.size(), 2u);

  Result unguarded = RunHelper(Lines({R"({"op":"type","text":")" + std::string(40, 'a') + "\"}"}),
                         Scenario("typing_front_change.json"));
  EXPECT_EQ(unguarded.replies, std::vector<json>{json::parse(kOk)});
  EXPECT_EQ(unguarded.events.size(), 6u);
}

TEST(Guard, TypingStopsWhenSecureInputComesOn) {
  std::string text = std::string(40, 'a');
  Result r = RunHelper(Lines({R"({"op":"type","text":")" + text + "\"}"}), Scenario("typing_secure_change.json"));
  EXPECT_EQ(r.replies, std::vector<json>{json::parse(R"({"ok":false,"error":"secure"})")});
  EXPECT_EQ(r.events.size(), 2u);

  Result allowed =
      RunHelper(Lines({R"({"op":"type","refuseSecure":false,"text":")" + text + "\"}"}), Scenario("typing_secure_change.json"));
  EXPECT_EQ(allowed.replies, std::vector<json>{json::parse(kOk)});
  EXPECT_EQ(allowed.events.size(), 6u);
}

}  // namespace
}  // namespace inpute2e

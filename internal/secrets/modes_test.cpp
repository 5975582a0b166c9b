/*
 * Checks the rule-word helpers: Parse's trimming, case folding and fallback to allow, ParseMDM's
 * error only for unknown non-empty words, Stricter's order, and what Missing reports as still
 * needed.
 */
#include <gtest/gtest.h>

#include "internal/secrets/secrets.h"

namespace secrets {
namespace {

TEST(Modes, Parse) {
  EXPECT_EQ(Parse("  BLOCK \n"), "block");
  EXPECT_EQ(Parse("Report"), "report");
  for (const char* w : {"", "allow", "deny", "blocked", "on"}) EXPECT_EQ(Parse(w), "allow") << w;
}

TEST(Modes, ParseMDM) {
  EXPECT_EQ(ParseMDM("Report").value, "report");
  EXPECT_EQ(ParseMDM(" block ").value, "block");
  for (const char* w : {"", " ", "ALLOW"}) {
    auto [m, err] = ParseMDM(w);
    EXPECT_EQ(m, "allow") << w;
    EXPECT_FALSE(err) << w;
  }
  auto [m, err] = ParseMDM("  Blocky ");
  EXPECT_EQ(m, "allow");
  EXPECT_EQ(err.Text(), "QuorlinSecretsLockdown is \"Blocky\"; set report or block");
}

TEST(Modes, Stricter) {
  EXPECT_EQ(Stricter("report", "block"), "block");
  EXPECT_EQ(Stricter("block", "allow"), "block");
  EXPECT_EQ(Stricter("bogus", "allow"), "allow");
  EXPECT_EQ(Stricter("REPORT", "bogus"), "report");
}

TEST(Modes, NewHookModesAndMissing) {
  EXPECT_EQ(NewHookModes("report", "BLOCK"), (HookModes{"report", "block"}));
  EXPECT_EQ(NewHookModes("block", "report"), (HookModes{"block", "allow"}));
  // Having block keys is strict enough for report, so only the skills block is missing.
  EXPECT_EQ((HookModes{"block", "allow"}).Missing({"report", "block"}), (HookModes{"allow", "block"}));
  // A report hook under a block want needs block keys; skills is already block.
  EXPECT_EQ((HookModes{"report", "block"}).Missing({"block", "block"}), (HookModes{"block", "allow"}));
  EXPECT_EQ((HookModes{"allow", "allow"}).Missing({"report", "allow"}), (HookModes{"report", "allow"}));
}

}  // namespace
}  // namespace secrets

/*
 * Checks managedSecrets against a table of fake key readers: none, an empty value, a padded
 * mixed-case value, a plain rule word, a non-rule word and a failing read.
 */
#include "internal/passes/managedsecrets.h"

#include <gtest/gtest.h>

#include <optional>

namespace passes {
namespace {

TEST(ManagedSecretsTest, Table) {
  struct Case {
    std::string name;
    bool reader;
    std::optional<std::string> value;  // none: the read fails
    std::string want, err;
  } cases[] = {
      {"no reader", false, "block", "allow", ""},
      {"not set", true, "", "allow", ""},
      {"block", true, " Block ", "block", ""},
      {"report", true, "report", "report", ""},
      {"not a rule word", true, "sometimes", "allow", "QuorlinSecretsLockdown is \"sometimes\"; set report or block"},
      {"read fails", true, std::nullopt, "allow", "could not read QuorlinSecretsLockdown: boom"},
  };
  for (const auto& c : cases) {
    cmdenv::Env env;
    env.Managed = [](const std::string&) -> errs::Result<std::string> { return std::string(); };
    std::string asked;
    if (c.reader) {
      // The reader records the domain and key it is asked for, so every case with a reader also
      // checks that the lookup goes to ai.tolvane.desktop for QuorlinSecretsLockdown; an absent
      // value makes the read fail with "boom", and in the no-reader case the supplied "block" is
      // never read.
      env.ManagedKey = [&](const std::string& domain, const std::string& key) -> errs::Result<std::string> {
        asked = domain + " " + key;
        if (!c.value) return errs::Error::New("boom");
        return *c.value;
      };
    }
    auto [mode, err] = managedSecrets(env);
    EXPECT_EQ(mode, c.want) << c.name;
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.name;
    if (c.reader) EXPECT_EQ(asked, "ai.tolvane.desktop QuorlinSecretsLockdown") << c.name;
  }
}

}  // namespace
}  // namespace passes

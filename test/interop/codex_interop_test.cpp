// The real Codex loads every config.toml the Codex adapter writes: after each
// Apply, Unset and plan-key removal over a set of person's files, `codex mcp
// list --json` and `codex features list`, run offline, still read the file.
#include <gtest/gtest.h>

#include <cctype>

#include "internal/clients/clients.h"
#include "internal/clients/codextoml.h"
#include "internal/osfs/osfs.h"
#include "internal/testsupport/testsupport.h"
#include "test/interop/interop.h"

namespace {

// The pinned package `Ensure` installs into the cache; SetUp runs its "codex" program from there,
// so every run tests the same version.
const interop::Package kCodex{"@openai/codex", "0.177.3", "codex"};

// The person's files the edits start from (the golden set of the unit tests).
struct Start {
  // Shown in test listings through PrintTo and, with each non-alphanumeric character made '_',
  // used as the instance name.
  const char* name;
  // Written as config.toml before the first Apply; an empty text means the edits start with no
  // file at all.
  std::string text;
};
// Test listings name a start by its name, not its bytes.
void PrintTo(const Start& s, std::ostream* os) { *os << s.name; }
// Each start covers a case the adapter's editing must handle: another server table already
// present, CRLF line ends, no final newline, and a multi-line string holding a line that looks
// like a table header.
const Start kStarts[] = {
    {"new file", ""},
    {"own provider and model",
     "# my settings\nmodel_provider = 'openai'   # mine\nmodel = \"o3\"\napproval_policy = \"on-request\"\n\n"
     "[profiles.fast]\nmodel = \"gpt-4.1\"\n"},
    {"tables around", "model = \"o3\"\n\n[tui]\nnotifications = true\n\n[mcp_servers.docs]\ncommand = \"docs-mcp\"\nargs = [\"--stdio\"]\n"},
    {"crlf", "# mine\r\nmodel = \"o3\"\r\n\r\n[tui]\r\nnotifications = true\r\n"},
    {"no final newline", "[tui]\nnotifications = true"},
    {"multi-line values", "instructions = \"\"\"\n[model_providers.tolvane]\n\"\"\"\nnotify = [\n  \"say\",\n  \"done\",\n]\n"},
};

class CodexInterop : public ::testing::Test {
 public:
 protected:
  // HOME and CODEX_HOME both point into the temporary folder and the key variables are cleared, so
  // the real tool reads only the file under test and no key from this machine; `.codex` is made
  // first so config.toml can be written.
  void SetUp() override {
    auto got = interop::Ensure(kCodex);
    if (!got.skip.empty()) GTEST_SKIP() << kCodex.name << " not installed: " << got.skip;
    ASSERT_TRUE(got.error.empty()) << got.error;
    bin_ = got.bin;
    env_.Set("HOME", home_.path());
    env_.Set("CODEX_HOME", home_.Join(".codex"));
    for (const char* v : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "CODEX_API_KEY"}) env_.Unset(v);
    env_.Set("NO_COLOR", "1");
    testsupport::MakeDirs(home_.Join(".codex"));
  }

  // Both commands load the whole configuration and fail on anything they
  // cannot take.
  void ExpectLoads(const std::string& what) {
    auto mcp = interop::RunOffline({bin_, "mcp", "list", "--json"}, home_.path());
    EXPECT_EQ(mcp.exit_code, 0) << what << "\n" << mcp.err << "\n" << Config();
    // A leading "[" shows the listing came out as a JSON array, not as an error text.
    EXPECT_EQ(mcp.out.substr(0, 1), "[") << what << ": " << mcp.out;
    auto features = interop::RunOffline({bin_, "features", "list"}, home_.path());
    EXPECT_EQ(features.exit_code, 0) << what << "\n" << features.err << "\n" << Config();
    // The word "apps" is taken as a sign that the feature table was printed.
    EXPECT_NE(features.out.find("apps"), std::string::npos) << what << ": " << features.out;
  }

  std::string Path() { return home_.Join(".codex/config.toml"); }
  std::string Config() { return testsupport::ReadFile(Path()); }

  testsupport::TempDir home_;
  testsupport::EnvGuard env_;
  std::string bin_;
  // The token command's path holds spaces, so the written file must quote it.
  clients::Setup setup_{.Gateway = "https://gateway.test",
                        .DefaultModel = "gpt-5",
                        .TokenCommand = {"/Applications/Tolvane Quorlin.app/Contents/MacOS/tolvane-quorlin", "token"}};
};

class CodexEdits : public CodexInterop, public ::testing::WithParamInterface<Start> {};

TEST_P(CodexEdits, EveryEditStillLoads) {
  clients::Codex codex;
  const Start& s = GetParam();
  if (!s.text.empty()) {
    testsupport::WriteFile(Path(), s.text, 0600);
    ExpectLoads(std::string(s.name) + ": the person's file");
  }
  // Apply must succeed on each start, including when config.toml does not exist yet.
  ASSERT_EQ(codex.Apply(home_.path(), setup_).Status, "configured");
  ExpectLoads(std::string(s.name) + ": after Apply");

  clients::Setup other = setup_;
  // Quotes in the model name and a changed gateway test that a second Apply rewrites its own
  // values with correct escaping.
  other.DefaultModel = "gpt-5-codex \"preview\"";
  other.Gateway = "https://other.test";
  ASSERT_EQ(codex.Apply(home_.path(), other).Status, "configured");
  ExpectLoads(std::string(s.name) + ": after a second Apply");

  clients::Setup plan = setup_;
  // The '#' and '"' in the key test that it is written as a quoted string, not cut off as a
  // comment.
  plan.CodexPlanKey = "tvk_plan#key\"1";
  ASSERT_EQ(codex.Apply(home_.path(), plan).Status, "configured");
  ExpectLoads(std::string(s.name) + ": the plan form");
  // A false return means the plan key was removed without error; the file must still load
  // afterwards.
  ASSERT_FALSE(clients::CodexForgetPlanKey(Path()));
  ExpectLoads(std::string(s.name) + ": plan key forgotten");

  ASSERT_EQ(codex.Unset(home_.path(), setup_).Status, "removed");
  // Unset may delete the file, which the test allows only when the start had no file.
  if (testsupport::Exists(Path())) {
    ExpectLoads(std::string(s.name) + ": after Unset");
  } else {
    EXPECT_EQ(s.text, "");
  }
}

INSTANTIATE_TEST_SUITE_P(GoldenSet, CodexEdits, ::testing::ValuesIn(kStarts),
                         [](const ::testing::TestParamInfo<Start>& info) {
                           std::string name;
                           // For example, "no final newline" becomes "no_final_newline".
                           for (const char* c = info.param.name; *c; c++) name += std::isalnum(*c) ? *c : '_';
                           return name;
                         });

TEST_F(CodexInterop, NoDefaultModelKeepsThePersonsModel) {
  testsupport::WriteFile(Path(), "model = \"o3\"\n", 0600);
  clients::Setup s = setup_;
  // An empty DefaultModel must leave the person's own model line as it was.
  s.DefaultModel = "";
  ASSERT_EQ(clients::Codex().Apply(home_.path(), s).Status, "configured");
  EXPECT_NE(Config().find("model = \"o3\""), std::string::npos);
  ExpectLoads("no default model");
}

}  // namespace

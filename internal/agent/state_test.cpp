/*
 * Tests the state file's exact text, its decoding, and the Load/Save cycle. full() sets every
 * field except PolicyNotes. Its output and round trip are compared byte for byte. Decoding cases
 * cover nulls, case-folded and repeated keys, and the error messages for type mismatches. Tests
 * that touch disk use a temporary home to check file and folder modes, the single notice for a
 * damaged file, and the fresh start after a damaged or blank file.
 */
#include "internal/agent/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "internal/atomicfile/atomicfile.h"
#include "internal/osfs/osfs.h"
#include "internal/testsupport/testsupport.h"

namespace agent {
namespace {

// The offset is in seconds east of UTC, so 3600 prints as +01:00 in the expected text.
timeutil::Time at(int64_t sec, int32_t nsec = 0, int32_t offset = 0) {
  timeutil::Time t = timeutil::FromUnix(sec, nsec);
  t.offset = offset;
  return t;
}

// Every field set, JSON fields as their passes encode them.
State full() {
  // PolicyNotes stays empty, so policy_notes is absent from the expected text. The ratio 1.50 in
  // MCP checks that number spelling is kept.
  State s;
  s.CheckedAt = at(1765000000, 123456000, 3600);
  s.AppliedAt = at(1765000000, 123456000, 3600);
  s.SignedIn = true;
  s.Revision = 42;
  s.Expires = at(1765086400);
  s.Results = R"([{"client":"claude_code","status":"configured","path":"~/.claude/settings.json"}])";
  s.LastError = "could not set up codex (x < y)";
  s.SignedInAs = "qv_key:ada@example.com";
  s.ReportPending = true;
  s.AgentPID = 4242;
  s.UpdateCheckedAt = at(1764990000, 5);
  s.UpdateLatest = "2026.12.01.1023";
  s.UpdateError = "feed unreachable";
  s.MCP = R"({"mode":"allow","results":[],"ratio":1.50})";
  s.Skills = R"({"status":"synced","count":0})";
  s.LocalSkills = R"({"mode":"allow","status":"ok","skills":[],"count":0})";
  s.Secrets = R"({"mode":"report","findings":[],"count":0})";
  s.Fingerprint = "abc123";
  return s;
}

TEST(StateFileTest, EveryFieldInOrderIndentedWithoutFinalNewline) {
  auto [text, err] = EncodeState(full());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(text, R"json({
  "checked_at": "2025-12-06T06:46:40.123456+01:00",
  "applied_at": "2025-12-06T06:46:40.123456+01:00",
  "signed_in": true,
  "revision": 42,
  "policy_expires": "2025-12-07T05:46:40Z",
  "results": [
    {
      "client": "claude_code",
      "status": "configured",
      "path": "~/.claude/settings.json"
    }
  ],
  "last_error": "could not set up codex (x \u003c y)",
  "signed_in_as": "qv_key:ada@example.com",
  "report_pending": true,
  "agent_pid": 4242,
  "update_checked_at": "2025-12-06T03:00:00.000000005Z",
  "update_latest": "2026.12.01.1023",
  "update_error": "feed unreachable",
  "mcp": {
    "mode": "allow",
    "results": [],
    "ratio": 1.50
  },
  "skills": {
    "status": "synced",
    "count": 0
  },
  "local_skills": {
    "mode": "allow",
    "status": "ok",
    "skills": [],
    "count": 0
  },
  "secrets": {
    "mode": "report",
    "findings": [],
    "count": 0
  },
  "fingerprint": "abc123"
})json");
}

// A default State's CheckedAt prints as the year one, and only the two fields that are always
// written appear.
TEST(StateFileTest, EmptyFieldsAreLeftOut) {
  State s;
  s.CheckedAt = at(1765000000);
  auto [text, err] = EncodeState(s);
  ASSERT_FALSE(err);
  EXPECT_EQ(text, "{\n  \"checked_at\": \"2025-12-06T05:46:40Z\",\n  \"signed_in\": false\n}");
  State zero;
  EXPECT_EQ(EncodeState(zero).value,
            "{\n  \"checked_at\": \"0001-01-01T00:00:00Z\",\n  \"signed_in\": false\n}");
}

TEST(StateFileTest, ReadsBackWhatItWrites) {
  auto [text, err] = EncodeState(full());
  ASSERT_FALSE(err);
  auto [back, derr] = DecodeState(text);
  ASSERT_FALSE(derr) << derr.Text();
  // Re-encoding the decoded state must reproduce the file text exactly.
  EXPECT_EQ(EncodeState(back).value, text);
  // JSON fields come back compact, numbers as written.
  EXPECT_EQ(back.MCP, R"({"mode":"allow","results":[],"ratio":1.50})");
  // The UTC offset survives the round trip along with the instant.
  EXPECT_EQ(back.AppliedAt->offset, 3600);
  EXPECT_EQ(back.AgentPID, 4242);
}

TEST(StateFileTest, NullJSONFieldsAndWrongTypes) {
  // A null JSON field and a null time both decode as unset.
  auto [s, err] = DecodeState(R"({"checked_at":"2025-12-06T05:46:40Z","mcp":null,"applied_at":null})");
  ASSERT_FALSE(err);
  EXPECT_TRUE(s.MCP.empty());
  EXPECT_FALSE(s.AppliedAt);
  // JSON fields keep their order and numbers; keys match as the other fields do.
  auto [t, terr] = DecodeState(R"({"Results": [ {"z": 1, "a": 2.50} ], "mcp": {"a": 1}, "mcp": {"b": 2}})");
  ASSERT_FALSE(terr) << terr.Text();
  EXPECT_EQ(t.Results, R"([{"z":1,"a":2.50}])");
  EXPECT_EQ(t.MCP, R"({"b":2})");
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"revision":"7"})",
       "json: cannot unmarshal string into field State.revision (an integer)"},
      {R"([1])", "json: cannot unmarshal array into State (an object)"},
      {R"({"checked_at":"yesterday"})", ""},
      {"{", "unexpected end of JSON input"},
  };
  // An empty expected message only requires that decoding fails.
  for (const Case& c : cases) {
    auto [bad, derr] = DecodeState(c.text);
    EXPECT_TRUE(derr) << c.text;
    if (*c.error) {
      EXPECT_EQ(derr.Text(), c.error) << c.text;
    }
  }
}

// Before any save, Load reports the file as not existing.
TEST(StateFileTest, SaveWritesPrivateFileInNewFolder) {
  testsupport::TempHome home;
  auto [path, perr] = statePath();
  ASSERT_FALSE(perr);
  EXPECT_EQ(osfs::Base(path), "state.json");
  auto [missing, merr] = Load();
  EXPECT_TRUE(merr.Is(osfs::ErrNotExist));
  ASSERT_FALSE(Save(full()));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
  ASSERT_EQ(::stat(osfs::Dir(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700);
  EXPECT_EQ(testsupport::ReadFile(path), EncodeState(full()).value);
  auto [back, err] = Load();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(back.SignedInAs, "qv_key:ada@example.com");
  // A wider mode left by someone else is narrowed by the next save.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // Saving again over the widened file brings its mode back to 0600.
  ASSERT_FALSE(Save(back));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
}

// Notices go to a captured stream, so the test can count the reports.
TEST(StateFileTest, DamagedFileReportedOnceAndStartedAfresh) {
  testsupport::TempHome home;
  std::ostringstream notices;
  atomicfile::ScopedNoticeStream noticesTo(notices);
  std::string path = statePath().value;
  testsupport::WriteFile(path, "{not json", 0600);
  // Two loads of the same damaged file leave one notice, and each load still returns an empty
  // state.
  for (int i = 0; i < 2; ++i) {
    auto [s, err] = Load();
    EXPECT_TRUE(err.Is(osfs::ErrNotExist));
    EXPECT_TRUE(s.SignedInAs.empty());
  }
  EXPECT_EQ(notices.str(),
            "tolvane-quorlin: state.json: damaged: invalid character 'n' looking for beginning of object "
            "key string; the next check writes it again\n");
  // A blank file starts afresh too (with its own notice).
  testsupport::WriteFile(path, "  \n", 0600);
  auto [blank, berr] = Load();
  EXPECT_TRUE(berr.Is(osfs::ErrNotExist));
  // A save after the damage makes the next Load succeed.
  ASSERT_FALSE(Save(full()));
  EXPECT_FALSE(Load().err);
}

}  // namespace
}  // namespace agent

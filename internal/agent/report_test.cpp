/*
 * Tests the report code: building a report from stored texts, scrub and clip, the text and list
 * caps, and the per-finding checks in secretsOf. They also cover the secrets key, the MCP and
 * skills builders, the byte budget, and Send against a local test gateway. Stored texts are built
 * as nlohmann ordered_json values and encoded with text, so members keep the order given. Most
 * checks compare the exact body from reportJSON, the form Send posts. The helpers finding and
 * secretsRun build a valid finding and a secrets run, which cases then change one member at a
 * time.
 */
#include "internal/agent/report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "test/gateway/fixture.h"

namespace agent {
namespace {

using J = nlohmann::ordered_json;

// Encodes a built JSON value to the text a state would hold.
std::string text(const J& v) { return jsonx::Encode(v).value; }

// Fails the test on an encoding error and returns the body as Send would post it.
std::string body(const Report& r) {
  auto [t, err] = reportJSON(r);
  EXPECT_FALSE(err) << err.Text();
  return t;
}

// Sprintf("%016x", i) gives 16 lower-case hex digits (i=3 gives "0000000000000003"), so the
// fingerprint passes hex16. The "at" member has no place in the reported finding.
J finding(int i, std::string path = "/Users/ann/p/.env") {
  return {{"client", "claude_code"},
          {"kind", "openai_key"},
          {"path", std::move(path)},
          {"path_class", "env"},
          {"action", "reported"},
          {"fingerprint", format::Sprintf("%016x", i)},
          {"at", "2026-12-01T10:00:00Z"}};
}

// Mode "report" is in kKeysRules. count is passed separately, so tests can make it disagree with
// the list length.
J secretsRun(const std::vector<J>& findings, int count) {
  J list = J::array();
  for (const auto& f : findings) list.push_back(f);
  return {{"mode", "report"}, {"rule", "report"}, {"status", "ok"}, {"findings", list}, {"count", count}};
}

TEST(Report, EmptyState) {
  // With nothing stored, "results" still appears as [] and "agent" as its default true. Every
  // optional section and the empty last error are left out.
  Report r = ReportOf("2026.12.01.1023", "/Users/ann", ReportInput{});
  EXPECT_EQ(body(r), R"({"app_version":"2026.12.01.1023","state":{"revision":0,"agent":true,"results":[]}})");
}

TEST(Report, CarriesTheStateSummary) {
  ReportInput in;
  in.Revision = 7;
  in.AppliedAt = timeutil::ParseRFC3339("2026-12-01T10:00:00.5+01:00");
  in.LastError = "could not set up codex (/Users/ann/.codex/config.toml <locked>)";
  // The first row's path and the second row's extra member are absent from the body, since
  // reported rows carry only client, status and message.
  in.Results = R"([{"client":"claude_code","status":"configured","path":"/Users/ann/.claude/settings.json"},
                   {"client":"cursor","status":"manual","message":"open /Users/ann/x","extra":1}])";
  Report r = ReportOf("v1", "/Users/ann", in);
  EXPECT_EQ(body(r),
            R"({"app_version":"v1","state":{"revision":7,"applied_at":"2026-12-01T10:00:00.5+01:00","agent":true,)"
            R"x("last_error":"could not set up codex (~/.codex/config.toml \u003clocked\u003e)",)x"
            R"("results":[{"client":"claude_code","status":"configured"},)"
            R"({"client":"cursor","status":"manual","message":"open ~/x"}]}})");
}

TEST(Report, UnreadableStoredTextLeavesItOut) {
  ReportInput in;
  // Each text fails in its own way: a row with a numeric client (which discards the whole list),
  // text that is not JSON, a status of the wrong type, a list where an object is expected, and a
  // JSON null.
  in.Results = R"([{"client":5}])";
  in.MCP = "not json";
  in.Skills = R"({"status":3})";
  in.LocalSkills = "[1]";
  in.Secrets = "null";
  Report r = ReportOf("v1", "/h/ann", in);
  EXPECT_EQ(body(r), R"({"app_version":"v1","state":{"revision":0,"agent":true,"results":[]}})");
}

TEST(Report, Scrub) {
  // "/Users/anna" shows scrub is text replacement, not path matching. Homes of "/" and "" replace
  // nothing, and a home longer than the text never matches.
  struct Case {
    std::string text, home, want;
  } cases[] = {
      {"/Users/ann/.env", "/Users/ann", "~/.env"},
      {"/Users/anna", "/Users/ann", "~a"},
      {"a /Users/ann b /Users/ann", "/Users/ann", "a ~ b ~"},
      {"/Users/ann/.env", "/", "/Users/ann/.env"},
      {"/Users/ann/.env", "", "/Users/ann/.env"},
      {"/x/y", "/x/y/z", "/x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub(c.text, c.home), c.want) << c.text << " with " << c.home;
}

TEST(Report, ClipStopsAtACharacterStart) {
  // For the emoji at 3, the cut backs up over three continuation bytes to the 4-byte lead at 0,
  // which does not fit, giving "". For "a\xff\x80" at 2, \xff is kept because it is no lead byte.
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"ab\xc3\xa9", 3, "ab"},                      // é split after its first byte
      {"ab\xc3\xa9", 4, "ab\xc3\xa9"},
      {"a\xe2\x82\xac", 2, "a"},                    // € split after one byte
      {"a\xe2\x82\xac", 3, "a"},                    // ... after two
      {"a\xe2\x82\xac" "b", 4, "a\xe2\x82\xac"},    // cut right after it
      {"\xf0\x9f\x98\x80z", 3, ""},                 // an emoji at the start
      {"ab\x80\x80\x80\x80", 4, "ab\x80\x80"},      // stray continuation bytes cut where they fall
      {"a\xff\x80", 2, "a\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clip(c.text, c.n), c.want) << format::Quote(c.text) << " at " << c.n;
  }

  // A message whose cap falls inside a character still reports valid JSON
  // with whole characters only.
  ReportInput in;
  // 299 'a' plus the two-byte é make 301 bytes, so the 300-byte message cap falls between é's
  // bytes and clip keeps the 299 'a'.
  std::string msg = std::string(299, 'a') + "\xc3\xa9";
  std::string rows = text(J::array({{{"client", "cursor"}, {"status", "manual"}, {"message", msg}}}));
  in.Results = rows;
  std::string out = body(ReportOf("v1", "", in));
  EXPECT_EQ(out.find("\\ufffd"), std::string::npos);
  auto [v, err] = jsonx::Parse(out);
  ASSERT_FALSE(err);
  EXPECT_EQ(v["state"]["results"][0]["message"], std::string(299, 'a'));
}

TEST(Report, TextCaps) {
  ReportInput in;
  // 800 bytes of last error exceed its 500-byte cap, and a 400-byte message exceeds the 300-byte
  // cap.
  std::string last(800, 'e');
  in.LastError = last;
  std::string rows = text(J::array({{{"client", "cursor"}, {"status", "manual"}, {"message", std::string(400, 'm')}}}));
  in.Results = rows;
  ReportedState s = ReportOf("v1", "", in).State;
  EXPECT_EQ(s.LastError, std::string(500, 'e'));
  ASSERT_EQ(s.Results.size(), 1u);
  EXPECT_EQ(s.Results[0].Message, std::string(300, 'm'));
}

TEST(Report, FindingsAreCheckedOneByOne) {
  struct Case {
    // Each case sets one member of a valid finding. kind and path_class hold the values expected
    // after unknown words are replaced.
    std::string name;
    std::string key;
    J value;
    bool kept;
    std::string kind = "openai_key", path_class = "env";
  } cases[] = {
      {"valid", "client", "claude_code", true},
      {"upper-case fingerprint", "fingerprint", "00000000000000AB", false},
      {"15 digits", "fingerprint", "000000000000001", false},
      {"not hex", "fingerprint", "000000000000000g", false},
      {"unknown action", "action", "deleted", false},
      {"capital in client", "client", "Claude_code", false},
      {"hyphen in client", "client", "claude-code", false},
      {"33-byte client", "client", std::string(33, 'c'), false},
      {"32-byte client", "client", std::string(32, 'c'), true},
      {"tab in path", "path", "/Users/ann/a\tb", false},
      {"blank path", "path", "  ", false},
      {"unknown kind", "kind", "stripe_key", true, "generic"},
      {"unknown class", "path_class", "desktop", true, "openai_key", "project"},
  };
  for (const auto& c : cases) {
    J f = finding(1);
    f[c.key] = c.value;
    auto s = secretsOf(text(secretsRun({f}, 1)), "/Users/ann");
    ASSERT_TRUE(s) << c.name;
    ASSERT_EQ(s->Findings.size(), c.kept ? 1u : 0u) << c.name;
    // The stored count is 1 and at most one finding is kept, so Count stays 1 whether the finding
    // is dropped or not.
    EXPECT_EQ(s->Count, 1) << c.name;
    if (!c.kept) continue;
    EXPECT_EQ(s->Findings[0].Kind, c.kind) << c.name;
    EXPECT_EQ(s->Findings[0].PathClass, c.path_class) << c.name;
  }

  // A stored count of 0 with one kept finding gives Count 1. The encoded section shows the path
  // scrubbed and no "at" member.
  auto s = secretsOf(text(secretsRun({finding(3)}, 0)), "/Users/ann");
  ASSERT_TRUE(s);
  EXPECT_EQ(text(jsonx::ToJSON(*s)),
            R"({"mode":"report","findings":[{"client":"claude_code","kind":"openai_key","path":"~/p/.env",)"
            R"("path_class":"env","action":"reported","fingerprint":"0000000000000003"}],"count":1})");
}

TEST(Report, FindingsCapAndCount) {
  std::vector<J> forty;
  for (int i = 0; i < 40; i++) forty.push_back(finding(i));
  // 40 findings against a cap of 30: the first 30 are kept in order, the last with the fingerprint
  // of 29, and the stored 40 remains the count.
  auto s = secretsOf(text(secretsRun(forty, 40)), "");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Findings.size(), 30u);
  EXPECT_EQ(s->Count, 40);
  EXPECT_EQ(s->Findings.back().Fingerprint, format::Sprintf("%016x", 29));

  std::vector<J> five(forty.begin(), forty.begin() + 5);
  // A stored count of 2, below five kept findings, is raised to 5.
  s = secretsOf(text(secretsRun(five, 2)), "");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Count, 5);

  // The mode must match the set exactly, so "enforce", empty and "Report" each drop the whole
  // section.
  for (const char* mode : {"enforce", "", "Report"}) {
    J run = secretsRun(five, 5);
    run["mode"] = mode;
    EXPECT_FALSE(secretsOf(text(run), "")) << mode;
  }
}

TEST(Report, SecretsKeyIgnoresWhatIsNotReported) {
  J a = secretsRun({finding(1)}, 1);
  // b changes only members the report leaves out, a finding's time and the run's status, so its
  // key equals a's. c changes a reported action, so its key differs.
  J b = a;
  b["findings"][0]["at"] = "2027-01-01T00:00:00Z";
  b["status"] = "failed";
  EXPECT_EQ(secretsKey(text(a)), secretsKey(text(b)));
  J c = a;
  c["findings"][0]["action"] = "blocked";
  EXPECT_NE(secretsKey(text(a)), secretsKey(text(c)));
  // No home folder: the key keeps the path as stored.
  EXPECT_NE(secretsKey(text(a)).find("/Users/ann/p/.env"), std::string::npos);
  // Absent text and a mode outside the set both give "null".
  EXPECT_EQ(secretsKey(""), "null");
  EXPECT_EQ(secretsKey(R"({"mode":"enforce"})"), "null");
}

// Each row names tool<i>; its path is not carried into the report.
J mcpRow(int i, const std::string& status) {
  return {{"client", format::Sprintf("tool%d", i)}, {"status", status}, {"path", "/p"}};
}

std::vector<std::string> clientsOf(const ReportedMCP& m) {
  std::vector<std::string> out;
  for (const auto& r : m.Results) out.push_back(r.Client);
  return out;
}

TEST(Report, MCPResultsGiveWayNotInstalledFirst) {
  // 25 rows; rows 3, 6, 9, 12, 15, 18, 21 are not installed.
  J run = {{"lockdown", true}, {"mode", "enforce"}, {"results", J::array()}, {"servers", J::array()}};
  // want is built the way mcpOf trims. 25 rows over a cap of 20 give excess 5, so not-installed
  // rows 3, 6, 9, 12 and 15 are skipped while 18 and 21 stay, and the 20 places end with tool24.
  std::vector<std::string> want;
  int skipped = 0;
  for (int i = 0; i < 25; i++) {
    bool ni = i > 0 && i % 3 == 0 && i <= 21;
    run["results"].push_back(mcpRow(i, ni ? "not_installed" : "configured"));
    if (ni && skipped < 5) {
      skipped++;
      continue;
    }
    want.push_back(format::Sprintf("tool%d", i));
  }
  auto m = mcpOf(text(run), "");
  ASSERT_TRUE(m);
  EXPECT_EQ(clientsOf(*m), want);
  EXPECT_EQ(want.size(), 20u);
  EXPECT_EQ(want.back(), "tool24");

  J plain = run;
  plain["results"] = J::array();
  want.clear();
  // Without not-installed rows nothing gives way, so the first 20 rows are kept and tool20 to
  // tool24 are cut.
  for (int i = 0; i < 25; i++) plain["results"].push_back(mcpRow(i, "configured"));
  for (int i = 0; i < 20; i++) want.push_back(format::Sprintf("tool%d", i));
  m = mcpOf(text(plain), "");
  ASSERT_TRUE(m);
  EXPECT_EQ(clientsOf(*m), want);
}

TEST(Report, MCPClientsAndServers) {
  // "strict" is no MCP mode, so "mode" is absent from the encoded section. The unnamed server is
  // dropped, and the 70-byte name is clipped to 64, with its target scrubbed and its unknown
  // source blanked. Among clients, the "other" desktop word is blanked, and mode "block" and the
  // empty client are dropped.
  J run = {{"lockdown", false},
           {"mode", "strict"},
           {"results", J::array()},
           {"servers",
            {{{"client", "codex"}, {"name", ""}, {"transport", "stdio"}},
             {{"client", "codex"},
              {"name", std::string(70, 'n')},
              {"transport", "http"},
              {"target", "/Users/ann/bin/srv --x"},
              {"removed", true},
              {"source", "somewhere"}},
             {{"client", "claude_code"}, {"name", "ok"}, {"transport", "sse"}, {"source", "plugin"}}}},
           {"clients",
            {{{"client", "codex"}, {"mode", "allow"}, {"apps", false}},
             {{"client", "claude_desktop"}, {"mode", "report"}, {"desktop", "other"}},
             {{"client", "claude_desktop"}, {"mode", "report"}, {"desktop", "claude_ai"}},
             {{"client", "x"}, {"mode", "block"}},
             {{"client", ""}, {"mode", "allow"}}}}};
  auto m = mcpOf(text(run), "/Users/ann");
  ASSERT_TRUE(m);
  EXPECT_EQ(text(jsonx::ToJSON(*m)),
            R"({"lockdown":false,"results":[],"servers":[)"
            R"({"client":"codex","name":")" + std::string(64, 'n') +
                R"(","transport":"http","target":"~/bin/srv --x","removed":true},)"
                R"({"client":"claude_code","name":"ok","transport":"sse","source":"plugin"}],)"
                R"("clients":[{"client":"codex","mode":"allow","apps":false},)"
                R"({"client":"claude_desktop","mode":"report"},)"
                R"({"client":"claude_desktop","mode":"report","desktop":"claude_ai"}]})");
}

TEST(Report, SkillsSections) {
  // An empty status gives no section even with a count, and empty text gives none.
  EXPECT_FALSE(skillsOf(R"({"status":"","count":2})", ""));
  EXPECT_FALSE(skillsOf("", ""));
  J names = J::array();
  names.push_back("");
  // One empty name comes before 150 others. The empty one is skipped without using a place, so s0
  // to s99 fill the 100 places.
  for (int i = 0; i < 150; i++) names.push_back(format::Sprintf("s%d", i));
  J rec = {{"status", "synced"}, {"count", 150}, {"names", names},
           {"message", "in /Users/ann/.claude"}, {"codex", {{"status", "failed"}}}};
  auto s = skillsOf(text(rec), "/Users/ann");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Names.size(), 100u);
  EXPECT_EQ(s->Names.front(), "s0");
  EXPECT_EQ(s->Names.back(), "s99");
  EXPECT_EQ(s->Message, "in ~/.claude");
  // The nested Codex outcome in the stored record has no place in the reported section.
  EXPECT_EQ(jsonx::ToJSON(*s).count("codex"), 0u);

  J skills = J::array();
  skills.push_back({{"name", ""}, {"sha256", "x"}});
  for (int i = 0; i < 60; i++) {
    skills.push_back({{"name", format::Sprintf("k%d", i)}, {"sha256", std::string(80, 'a')}, {"held", i == 0}});
  }
  // The mode "whatever" is kept as it is, since localSkillsOf checks no mode; held_count is not
  // reported.
  J local = {{"mode", "whatever"}, {"status", "ok"}, {"skills", skills}, {"count", 60}, {"held_count", 1}};
  auto l = localSkillsOf(text(local), "");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->Skills.size(), 50u);
  EXPECT_EQ(l->Mode, "whatever");
  // The 80-byte hash is clipped to 64, the unnamed first entry is skipped, and 60 skills are
  // capped to 50.
  EXPECT_EQ(l->Skills[0], (reportedLocalSkill{"k0", std::string(64, 'a'), true}));
  EXPECT_FALSE(l->Skills[1].Held);
}

// The budget: findings go first, then the advice of "manual" rows from the
// last, then MCP servers from the end; each step stops as soon as the body
// fits.
TEST(Report, Budget) {
  // Phase names the last trimming step that had to act; kOver means all three steps were spent and
  // the body is still too long.
  enum Phase { kNothing, kFindings, kManual, kServers, kOver };
  struct Case {
    std::string name;
    int findings;
    int manual_rows;
    int servers;
    int plain_rows;  // non-manual rows with a 300-byte message
    Phase phase;
  } cases[] = {
      {"fits", 10, 3, 10, 0, kNothing},
      {"some findings", 30, 5, 20, 10, kFindings},
      {"all findings, some advice", 30, 40, 20, 0, kManual},
      {"everything, some servers", 30, 40, 50, 20, kServers},
      {"still too long", 30, 5, 50, 60, kOver},
  };
  const std::string home = "/Users/ann";
  for (const auto& c : cases) {
    std::vector<J> fs;
    // Each path is the home plus 250 bytes, which scrubs to "~/" and 250 bytes, under the 300-byte
    // cap, so every finding keeps its full path.
    for (int i = 0; i < c.findings; i++) fs.push_back(finding(i, home + "/" + std::string(250, 'p')));
    J rows = J::array();
    for (int i = 0; i < c.manual_rows; i++) {
      rows.push_back({{"client", format::Sprintf("m%d", i)}, {"status", "manual"}, {"message", std::string(300, 'a')}});
    }
    for (int i = 0; i < c.plain_rows; i++) {
      // "failed" rows are never trimmed, so their 300-byte messages only add weight; 60 of them
      // alone pass the budget.
      rows.push_back({{"client", format::Sprintf("p%d", i)}, {"status", "failed"}, {"message", std::string(300, 'f')}});
    }
    J servers = J::array();
    for (int i = 0; i < c.servers; i++) {
      servers.push_back({{"client", "codex"}, {"name", format::Sprintf("s%d", i)}, {"transport", "stdio"},
                         {"target", std::string(120, 't')}});
    }
    J mcp = {{"lockdown", true}, {"mode", "enforce"}, {"results", J::array()}, {"servers", servers}};
    std::string rs = text(rows), ms = text(mcp), ss = text(secretsRun(fs, c.findings));
    ReportInput in{.Results = rs, .MCP = ms, .Secrets = ss};
    Report r = ReportOf("v1", home, in);
    const ReportedState& s = r.State;
    size_t size = body(r).size();

    // Both sections are present here, since the stored secrets and MCP texts are valid.
    size_t kept_findings = s.Secrets->Findings.size();
    size_t kept_servers = s.MCP->Servers.size();
    std::vector<bool> advice;
    for (const auto& row : s.Results) {
      if (row.Status == "manual") advice.push_back(!row.Message.empty());
      if (row.Status == "failed") {
        EXPECT_EQ(row.Message.size(), 300u) << c.name;
      }
    }
    // Advice goes from the last row backwards: kept ones come first.
    size_t kept_advice = 0;
    while (kept_advice < advice.size() && advice[kept_advice]) kept_advice++;
    // Advice is cleared from the last manual row back, so the kept messages form a prefix and
    // every row after it must be empty.
    for (size_t i = kept_advice; i < advice.size(); i++) EXPECT_FALSE(advice[i]) << c.name;
    // Trimming pops findings but never changes the count.
    EXPECT_EQ(s.Secrets->Count, c.findings) << c.name;

    switch (c.phase) {
      case kNothing:
        EXPECT_EQ(kept_findings, size_t(c.findings)) << c.name;
        EXPECT_EQ(kept_advice, size_t(c.manual_rows)) << c.name;
        EXPECT_EQ(kept_servers, size_t(c.servers)) << c.name;
        break;
      case kFindings:
        EXPECT_GT(kept_findings, 0u) << c.name;
        EXPECT_LT(kept_findings, size_t(c.findings)) << c.name;
        EXPECT_EQ(kept_advice, size_t(c.manual_rows)) << c.name;
        EXPECT_EQ(kept_servers, size_t(c.servers)) << c.name;
        break;
      case kManual:
        EXPECT_EQ(kept_findings, 0u) << c.name;
        EXPECT_GT(kept_advice, 0u) << c.name;
        EXPECT_LT(kept_advice, size_t(c.manual_rows)) << c.name;
        EXPECT_EQ(kept_servers, size_t(c.servers)) << c.name;
        break;
      case kServers:
        EXPECT_EQ(kept_findings, 0u) << c.name;
        EXPECT_EQ(kept_advice, 0u) << c.name;
        EXPECT_GT(kept_servers, 0u) << c.name;
        EXPECT_LT(kept_servers, size_t(c.servers)) << c.name;
        break;
      case kOver:
        EXPECT_EQ(kept_findings, 0u) << c.name;
        EXPECT_EQ(kept_advice, 0u) << c.name;
        EXPECT_EQ(kept_servers, 0u) << c.name;
        break;
    }
    // In kOver the body stays over budget, and ReportOf still returns a report instead of failing.
    if (c.phase == kOver) {
      EXPECT_GT(size, kReportBudget) << c.name;
      continue;
    }
    EXPECT_LE(size, kReportBudget) << c.name;
    if (c.phase == kNothing) continue;
    // Each step removes no more than it must: putting back the last item it
    // took makes the body too long again.
    Report back = r;
    // Puts back the last item taken: for findings, the next one in the rebuilt section; for
    // advice, the first cleared manual row; for servers, the next one. Each must push the body
    // over the budget again.
    ReportedState& b = back.State;
    if (c.phase == kFindings) {
      b.Secrets->Findings.push_back(secretsOf(ss, home)->Findings[kept_findings]);
    } else if (c.phase == kManual) {
      size_t seen = 0;
      for (auto& row : b.Results) {
        // seen counts manual rows only, so the one at position kept_advice among them is the first
        // row that was cleared.
        if (row.Status == "manual" && seen++ == kept_advice) row.Message = std::string(300, 'a');
      }
    } else {
      b.MCP->Servers.push_back(mcpOf(ms, home)->Servers[kept_servers]);
    }
    EXPECT_GT(body(back).size(), kReportBudget) << c.name;
  }
}

class ReportSend : public ::testing::Test {
 protected:
  // Stops a test whose gateway reports an error before any case runs.
  void SetUp() override { ASSERT_EQ(gw_.Error(), ""); }
  // The test gateway's origin for the "gateway.test" host, used as the gateway base URL.
  std::string Gateway() const { return gw_.Origin("gateway.test"); }

  testgateway::Gateway gw_;
  testgateway::EnvScope env_{gw_};
  httpc::Client client_{std::chrono::seconds(30)};
  ctx::Context c_ = ctx::Context::Background();
};

TEST_F(ReportSend, PostsTheBodyWithTheToken) {
  // Only the revision is set, so the same small body goes out in every case.
  Report r = ReportOf("v1", "", ReportInput{.Revision = 3});
  struct Case {
    // Only 200 and 204 succeed; 201 fails though it is 2xx. A 100000-byte error page still gives
    // the status error, since Send reads one byte of the answer.
    int status;
    std::string body;
    std::string want;  // empty: success
  } cases[] = {
      {200, R"({"ok":true})", ""},
      {204, "", ""},
      {201, "{}", Gateway() + "/quorlin/report answered 201"},
      {401, "", Gateway() + "/quorlin/report answered 401"},
      {500, std::string(100000, 'x'), Gateway() + "/quorlin/report answered 500"},
  };
  for (const auto& c : cases) {
    gw_.ClearRequests();
    gw_.SetRoutes({{.host = "gateway.test", .method = "POST", .path = "/quorlin/report", .status = c.status,
                    .body = c.body}});
    errs::Error err = Send(c_, client_, Gateway(), "tok-123", r);
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.status;
    auto seen = gw_.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
    // The posted body is byte for byte the reportJSON output.
    EXPECT_EQ(seen[0].body, body(r));
  }
}

TEST_F(ReportSend, FailuresComeBackAsTheyAre) {
  Report r = ReportOf("v1", "", ReportInput{});
  // Nothing listens there.
  errs::Error err = Send(c_, client_, "https://127.0.0.1:1", "t", r);
  // A refused connection has no status, so Send returns the transport error unchanged.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "127.0.0.1:1 refused the connection");

  // A context canceled before the call makes Send fail, even though the route would answer 204.
  auto [done, cancel] = c_.WithCancel();
  cancel();
  gw_.SetRoutes({{.host = "gateway.test", .path = "/quorlin/report", .status = 204}});
  EXPECT_TRUE(Send(done, client_, Gateway(), "t", r));
}

}  // namespace
}  // namespace agent

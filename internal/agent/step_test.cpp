/*
 * Tests Step's pass, report, sync and immediate report against fake services built by fakeStep,
 * whose lambdas answer from an Answers and count into a Calls. The lambdas capture both by
 * reference, so each Answers and Calls must outlive the Step made from it. Every pass runs at the
 * fixed kNow, from a previous state that goodState dates relative to kNow. The tests then compare
 * the next state with what each service was asked. The Sync tests use a TempHome, so Save and Load
 * touch only a temporary state folder.
 */
#include "internal/agent/step.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/osfs/osfs.h"
#include "internal/store/store.h"
#include "internal/testsupport/testsupport.h"

namespace agent {
namespace {

using std::chrono::minutes;

// The fixed clock of every fake pass; all ages and expiries in the tests are offsets from it.
const timeutil::Time kNow = timeutil::FromUnix(1765000000);
const std::string kMe = "qv_key:ada@example.com";
// A single row whose status is not "failed", so failedTools finds nothing and the pass counts as
// applied with Results equal to this text.
const std::string kGoodRows = R"([{"client":"claude_code","status":"configured"}])";

// What the fake services answer in one pass.
struct Answers {
  // When set, signInFunc returns this error instead of the identity.
  errs::Error sign_in;
  std::string identity = kMe;
  // Answer to the first fingerprint call of a pass; fingerprint_after answers every later call,
  // which Once makes only after applying.
  std::optional<std::string> fingerprint = "fp-new";  // nullopt: it fails
  std::optional<std::string> fingerprint_after = "fp-after";
  errs::Error apply;
  std::string rows = kGoodRows;
  std::string notes;  // the application's notes of the policy
  errs::Error mcp, skills, local, secrets;
  // Carries a "results" list so mcpResults finds one and the MCP outcome can be stored.
  std::string mcp_outcome = R"({"results":[{"client":"codex","status":"configured"}]})";
};

struct Calls {
  int apply = 0, mcp = 0, skills = 0, local = 0, secrets = 0, fingerprint = 0, report = 0;
  // The `previous` argument of each fingerprint call in order, so a test can see which fingerprint
  // Once handed in.
  std::vector<std::string> fingerprint_previous;
};

// Every later-pass fake returns its outcome together with its error, so a test can set an error
// and still check whether the outcome was stored. The application is always revision 7 and expires
// 24 hours after kNow, not after `now`.
Step fakeStep(const Answers& a, Calls& calls, timeutil::Time now = kNow) {
  Step s;
  s.nowFunc = [now] { return now; };
  s.signInFunc = [&a](const ctx::Context&) -> errs::Result<std::string> {
    if (a.sign_in) return a.sign_in;
    return a.identity;
  };
  s.applyFunc = [&a, &calls](const ctx::Context&) -> errs::Result<Application> {
    ++calls.apply;
    if (a.apply) return a.apply;
    // Aggregate order: Revision, Expires, Outcome, Notes; the remaining rule words stay empty.
    return Application{7, kNow.Add(std::chrono::hours(24)), a.rows, a.notes};
  };
  s.mcpFunc = [&a, &calls](const ctx::Context&, const Application&) -> errs::Result<std::string> {
    ++calls.mcp;
    return {a.mcp_outcome, a.mcp};
  };
  s.skillsFunc = [&a, &calls](const ctx::Context&, const Application&) -> errs::Result<std::string> {
    ++calls.skills;
    return {R"({"status":"synced","count":2})", a.skills};
  };
  s.localSkillsFunc = [&a, &calls](const ctx::Context&, const Application&) -> errs::Result<std::string> {
    ++calls.local;
    return {R"({"mode":"allow","count":0})", a.local};
  };
  s.secretsFunc = [&a, &calls](const ctx::Context&, const Application&) -> errs::Result<std::string> {
    ++calls.secrets;
    return {R"({"mode":"report","findings":[],"count":0})", a.secrets};
  };
  s.fingerprintFunc = [&a, &calls](const ctx::Context&, const std::string& prev) -> errs::Result<std::string> {
    ++calls.fingerprint;
    calls.fingerprint_previous.push_back(prev);
    // Call 1 uses `fingerprint` and every later call uses `fingerprint_after`; a nullopt answer
    // becomes a "checksum failed" error.
    const auto& answer = calls.fingerprint == 1 ? a.fingerprint : a.fingerprint_after;
    if (!answer) return errs::Error::New("checksum failed");
    return *answer;
  };
  // Always succeeds, so ReportPending settles to false whenever a report is sent.
  s.reportFunc = [&calls](const ctx::Context&, const State&) -> errs::Error {
    ++calls.report;
    return {};
  };
  return s;
}

// A state left by a good pass `ago` before kNow, its policy expiring `expires_in` after kNow.
State goodState(timeutil::Duration ago, timeutil::Duration expires_in) {
  // Revision 6, "fp-old" and the unchanged row all differ from what the fakes return, so a test
  // can tell which fields a pass overwrote.
  State s;
  s.CheckedAt = kNow.Add(-ago);
  s.AppliedAt = kNow.Add(-ago);
  s.SignedIn = true;
  s.SignedInAs = kMe;
  s.Revision = 6;
  s.Expires = kNow.Add(expires_in);
  s.Results = R"([{"client":"claude_code","status":"unchanged"}])";
  s.MCP = R"({"results":[]})";
  s.Fingerprint = "fp-old";
  // Every case in the due-table expects LastError to be empty afterwards, so a pass clears an old
  // problem even when it does not apply.
  s.LastError = "an old problem";
  return s;
}

TEST(OnceTest, WhenTheApplicationIsDue) {
  const auto h = std::chrono::hours(5);
  struct Case {
    const char* name;
    State previous;
    Answers answers;
    bool applies;
  };
  // A state recorded under another identity, which makes the application due.
  State other = goodState(minutes(10), h);
  other.SignedInAs = "qv_other:bob@example.com";
  State never = goodState(minutes(10), h);
  never.AppliedAt.reset();
  State no_expiry = goodState(minutes(10), h);
  no_expiry.Expires.reset();
  // Matches goodState's fingerprint, so only time, identity or a missing record can make these
  // cases due.
  Answers same;
  same.fingerprint = "fp-old";
  Answers failing;
  failing.fingerprint = std::nullopt;
  // The boundaries: at 29 minutes old nothing is due, at exactly 30 an application is due, and an
  // expiry 29 minutes away is due while one 31 minutes away is not. With no expiry known, only the
  // age counts. A failed fingerprint neither makes the application due nor leaves an error, but it
  // does not block an application that is due for another reason (the "expired" case).
  Case cases[] = {
      {"first pass ever", State{}, same, true},
      {"applied before, never recorded", never, same, true},
      {"another identity", other, same, true},
      {"10 minutes, nothing changed", goodState(minutes(10), h), same, false},
      {"10 minutes, no expiry known", no_expiry, same, false},
      {"10 minutes, fingerprint changed", goodState(minutes(10), h), Answers{}, true},
      {"10 minutes, fingerprint failed", goodState(minutes(10), h), failing, false},
      {"29 minutes", goodState(minutes(29), h), same, false},
      {"exactly 30 minutes", goodState(minutes(30), h), same, true},
      {"expires in 29 minutes", goodState(minutes(10), minutes(29)), same, true},
      {"expires in 31 minutes", goodState(minutes(10), minutes(31)), same, false},
      {"expired", goodState(minutes(10), -minutes(5)), failing, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    Step step = fakeStep(c.answers, calls);
    State next = step.Once(ctx::Context::Background(), c.previous);
    EXPECT_EQ(calls.apply, c.applies ? 1 : 0);
    // CheckedAt moves to now on every pass, applied or not.
    EXPECT_EQ(next.CheckedAt.sec, kNow.sec);
    // Once records the running process's id.
    EXPECT_EQ(next.AgentPID, ::getpid());
    EXPECT_TRUE(next.SignedIn);
    EXPECT_EQ(next.SignedInAs, kMe);
    EXPECT_EQ(next.LastError, "");
    // The fingerprint is computed whether or not the time made it due.
    ASSERT_GE(calls.fingerprint, 1);
    // For State{} this is the empty string.
    EXPECT_EQ(calls.fingerprint_previous[0], c.previous.Fingerprint);
    if (c.applies) {
      ASSERT_TRUE(next.AppliedAt);
      EXPECT_TRUE(next.AppliedAt->Equal(kNow));
      EXPECT_EQ(next.Revision, 7);
      EXPECT_EQ(next.Results, kGoodRows);
      EXPECT_EQ(calls.mcp + calls.skills + calls.local + calls.secrets, 4);
      // Computed again after the pass, from the first answer (or the old one).
      ASSERT_EQ(calls.fingerprint, 2);
      // Traced: with Answers{} the first call returns "fp-new", so the second gets "fp-new". In
      // the "expired" case the first call fails, so the second gets the stored "fp-old".
      EXPECT_EQ(calls.fingerprint_previous[1],
                c.answers.fingerprint ? *c.answers.fingerprint : c.previous.Fingerprint);
      EXPECT_EQ(next.Fingerprint, "fp-after");
    } else {
      EXPECT_EQ(calls.fingerprint, 1);
      EXPECT_EQ(calls.mcp + calls.skills + calls.local + calls.secrets, 0);
      EXPECT_EQ(next.Fingerprint, c.previous.Fingerprint);
      EXPECT_EQ(next.Results, c.previous.Results);
      EXPECT_EQ(next.Revision, c.previous.Revision);
      // A pass that does not apply keeps AppliedAt as it was, present or absent.
      ASSERT_EQ(next.AppliedAt.has_value(), c.previous.AppliedAt.has_value());
    }
  }
}

// The notes of an application stand in LastError until the next one,
// after any problem, and the pass still counts as applied.
TEST(OnceTest, PolicyNotesStandInLastError) {
  // Notes go after any problem text, joined with "; ", and a pass still counts as applied when
  // notes are its only message.
  const std::string notes = "the policy's mcp_servers is \"enforced\", unknown";
  struct Case {
    const char* name;
    Answers answers;
    std::string last_error;
    bool applied;
  } cases[] = {
      {"a good pass", Answers{.notes = notes}, notes, true},
      {"a failed tool", Answers{.rows = R"([{"client":"codex","status":"failed"}])", .notes = notes},
       "could not set up codex; " + notes, false},
      {"a failed pass", Answers{.notes = notes, .skills = errs::Error::New("boom")}, "skills: boom; " + notes, false},
      {"no notes", Answers{}, "", true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    State previous = goodState(std::chrono::hours(1), std::chrono::hours(5));
    previous.LastError.clear();
    State next = fakeStep(c.answers, calls).Once(ctx::Context::Background(), previous);
    EXPECT_EQ(next.LastError, c.last_error);
    EXPECT_EQ(next.PolicyNotes, c.answers.notes);
    // The previous AppliedAt is an hour old, so this is true only when the pass counted as
    // applied.
    EXPECT_EQ(next.AppliedAt->Equal(kNow), c.applied);
    if (!c.applied) continue;
    // A later pass that does not apply again keeps saying it, so the state
    // (and the report) stay as they were.
    Answers same = c.answers;
    // "fp-after" equals next.Fingerprint, and five minutes with an expiry 24 hours away are not
    // due either, so nothing applies.
    same.fingerprint = "fp-after";
    Calls later;
    State after = fakeStep(same, later, kNow.Add(minutes(5))).Once(ctx::Context::Background(), next);
    EXPECT_EQ(later.apply, 0);
    EXPECT_EQ(after.LastError, c.last_error);
    // LastError is unchanged, so no new report becomes due.
    EXPECT_FALSE(changed(next, after));
  }
  // The next application without notes clears them.
  Calls first, second;
  State noted = fakeStep(Answers{.notes = notes}, first).Once(ctx::Context::Background(), State{});
  // noted was applied at kNow, yet this pass applies again. Its first fingerprint "fp-new" differs
  // from the stored "fp-after".
  State cleared = fakeStep(Answers{}, second).Once(ctx::Context::Background(), noted);
  EXPECT_EQ(second.apply, 1);
  EXPECT_EQ(cleared.LastError, "");
  EXPECT_EQ(cleared.PolicyNotes, "");
}

TEST(OnceTest, WhatFailuresRecord) {
  errs::Error boom = errs::Error::New("boom");
  struct Case {
    const char* name;
    Answers answers;
    std::string last_error;
    bool stored_mcp;  // the MCP outcome replaced the previous one
  };
  auto with = [](auto change) {
    Answers a;
    change(a);
    return a;
  };
  // Pass errors appear in the order MCP, skills, local skills, keys on disk, each prefixed and
  // joined with "; ". Failed MCP rows are listed as "client (message)", or just "client" when they
  // have no message. When a pass error exists, the failed adapter row does not appear in
  // LastError.
  Case cases[] = {
      {"every pass fails",
       with([&](Answers& a) { a.mcp = a.skills = a.local = a.secrets = boom; }),
       "MCP: boom; skills: boom; local skills: boom; keys on disk: boom", false},
      {"one tool fails in MCP",
       with([](Answers& a) {
         a.mcp_outcome = R"({"results":[{"client":"cursor","status":"failed","message":"bad file"},)"
                         R"({"client":"codex","status":"failed"}]})";
       }),
       "could not set up MCP in cursor (bad file), codex", true},
      {"MCP outcome is not JSON", with([](Answers& a) { a.mcp_outcome = "{"; }),
       "MCP: json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input", false},
      {"an adapter fails, later passes fine",
       with([](Answers& a) {
         a.rows = R"([{"client":"codex","status":"failed","message":"cannot write"},)"
                  R"({"client":"opencode","status":"configured"}])";
       }),
       "could not set up codex (cannot write)", true},
      {"keys on disk and a failed tool", with([&](Answers& a) {
         a.secrets = boom;
         a.rows = R"([{"client":"codex","status":"failed"}])";
       }),
       "keys on disk: boom", true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    State previous = goodState(std::chrono::hours(1), std::chrono::hours(5));
    State next = fakeStep(c.answers, calls).Once(ctx::Context::Background(), previous);
    EXPECT_EQ(next.LastError, c.last_error);
    // Nothing moves on after a problem.
    EXPECT_TRUE(next.AppliedAt->Equal(*previous.AppliedAt));
    EXPECT_EQ(next.Fingerprint, "fp-old");
    EXPECT_EQ(calls.fingerprint, 1);
    // The application's own outcome is recorded anyway.
    EXPECT_EQ(next.Revision, 7);
    // In these cases MCP is replaced exactly when mcpFunc returned no error, even if its rows
    // report a failed tool.
    EXPECT_EQ(next.MCP != previous.MCP, c.stored_mcp);
    // Outcomes of the later passes are stored even with their errors.
    EXPECT_EQ(next.Skills, R"({"status":"synced","count":2})");
    EXPECT_EQ(next.Secrets, R"({"mode":"report","findings":[],"count":0})");
  }
}

TEST(OnceTest, ApplicationAndSignInErrors) {
  State previous = goodState(std::chrono::hours(1), std::chrono::hours(5));
  {
    Answers a;
    a.apply = errs::Error::New("could not get your organization's settings: no");
    Calls calls;
    State next = fakeStep(a, calls).Once(ctx::Context::Background(), previous);
    // An application error stands alone in LastError, and no later pass runs.
    EXPECT_EQ(next.LastError, a.apply.Text());
    EXPECT_EQ(next.Results, previous.Results);
    EXPECT_EQ(next.Revision, 6);
    EXPECT_EQ(calls.mcp, 0);
  }
  {
    Answers a;
    // Only the not-signed-in sentinel, even when wrapped, clears SignedIn, AppliedAt and
    // SignedInAs. Neither fingerprint nor apply is asked.
    a.sign_in = errs::Errorf("read session: %w", store::ErrNotSignedIn);
    Calls calls;
    State next = fakeStep(a, calls).Once(ctx::Context::Background(), previous);
    EXPECT_FALSE(next.SignedIn);
    EXPECT_FALSE(next.AppliedAt);
    EXPECT_EQ(next.SignedInAs, "");
    // The sentinel's own text, after the wrapping prefix.
    EXPECT_EQ(next.LastError, "read session: not signed in; run login");
    EXPECT_EQ(next.Results, previous.Results);
    EXPECT_EQ(calls.fingerprint + calls.apply, 0);
  }
  {
    Answers a;
    // Any other sign-in error keeps the previous sign-in and application and only records the
    // error text.
    a.sign_in = errs::Error::New("network down");
    Calls calls;
    State next = fakeStep(a, calls).Once(ctx::Context::Background(), previous);
    EXPECT_TRUE(next.SignedIn);
    EXPECT_TRUE(next.AppliedAt);
    EXPECT_EQ(next.SignedInAs, kMe);
    EXPECT_EQ(next.LastError, "network down");
  }
}

TEST(OnceTest, UnsetServicesAreSkipped) {
  Answers a;
  Calls calls;
  Step step = fakeStep(a, calls);
  step.mcpFunc = nullptr;
  step.skillsFunc = nullptr;
  step.localSkillsFunc = nullptr;
  step.secretsFunc = nullptr;
  step.fingerprintFunc = nullptr;
  step.reportFunc = nullptr;
  // Without a fingerprint only time and identity make it due.
  State previous = goodState(minutes(10), std::chrono::hours(5));
  State next = step.Once(ctx::Context::Background(), previous);
  EXPECT_EQ(calls.apply, 0);
  previous = goodState(minutes(31), std::chrono::hours(5));
  next = step.Once(ctx::Context::Background(), previous);
  EXPECT_EQ(calls.apply, 1);
  EXPECT_EQ(next.LastError, "");
  EXPECT_TRUE(next.AppliedAt->Equal(kNow));
  EXPECT_EQ(next.Fingerprint, "fp-old");
  EXPECT_EQ(next.MCP, previous.MCP);
  // With no sender, report returns no error and leaves nothing owed.
  auto [reported, err] = step.report(ctx::Context::Background(), previous, next);
  EXPECT_FALSE(err);
  EXPECT_FALSE(reported.ReportPending);
}

// A pass removes the temporary files killed writes left in the state
// folder once they are ten minutes old, and nothing else.
TEST(OnceTest, RemovesStaleTemporaryFiles) {
  testsupport::TempHome home;
  const std::string dir = store::Dir().value;
  testsupport::MakeDirs(dir);
  const struct {
    std::string name;
    int age_minutes;
    bool kept;
  } rows[] = {
      {".session.json.3735928559.tmp", 11, false},
      {".opencode-token.7.tmp", 60 * 24, false},
      {".state.json.12.tmp", 9, true},            // a write may still be under way
      {"session.json.12.tmp", 60, true},          // not a name a write makes
      {".notes.tmp", 60, true},
      {".state.json.12x.tmp", 60, true},
      {".state.json.12345678901.tmp", 60, true},  // more digits than a write uses
      {"..12.tmp", 60, true},
  };
  for (const auto& r : rows) {
    const std::string path = dir + "/" + r.name;
    // Content and mode mirror a real temporary write; only the name and age matter.
    testsupport::WriteFile(path, "gat_secret", 0600);
    struct timeval tv[2];
    gettimeofday(&tv[0], nullptr);
    // Moves both the access and modification times back by the row's age.
    tv[0].tv_sec -= r.age_minutes * 60;
    tv[1] = tv[0];
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
  }
  Answers a;
  Calls calls;
  // A pass from an empty state cleans the folder whether or not anything applies.
  fakeStep(a, calls).Once(ctx::Context::Background(), State{});
  for (const auto& r : rows) EXPECT_EQ(testsupport::Exists(dir + "/" + r.name), r.kept) << r.name;
}

TEST(FailedToolsTest, Rows) {
  // Status matching is case-sensitive, so "Failed" does not count.
  EXPECT_EQ(failedTools(R"([{"client":"a","status":"failed","message":"m"},{"client":"b","status":"ok"},)"
                        R"({"client":"c","status":"failed"},{"client":"d","status":"Failed"}])"),
            "a (m), c");
  EXPECT_EQ(failedTools("null"), "");
  EXPECT_EQ(failedTools(""), "");
  EXPECT_EQ(failedTools(R"({"client":"a","status":"failed"})"), "");
  // A single row of the wrong shape makes the whole outcome yield nothing.
  EXPECT_EQ(failedTools(R"([{"client":"a","status":"failed"},{"client":1}])"), "");
  EXPECT_EQ(mcpResults(R"({"mode":"allow","results":[{"client":"x","n":1.50}]})"),
            R"([{"client":"x","n":1.50}])");
  EXPECT_EQ(mcpResults(R"({"mode":"allow"})"), "");
  EXPECT_EQ(mcpResults("[]"), "");
}

TEST(ReportTest, DueWhenChangedOrPending) {
  State base = goodState(minutes(10), std::chrono::hours(5));
  base.LastError = "";
  Calls calls;
  Answers a;
  Step step = fakeStep(a, calls);
  errs::Error send_error;
  step.reportFunc = [&](const ctx::Context&, const State& s) -> errs::Error {
    ++calls.report;
    // The state handed to the sender already carries ReportPending; a failed send leaves it set,
    // and a good one clears it.
    EXPECT_TRUE(s.ReportPending);
    return send_error;
  };
  State next = base;
  // None of these four fields is part of reportKey, so changing them alone sends nothing.
  next.CheckedAt = kNow;  // times, pid, fingerprint and update fields never count
  next.AgentPID = 99;
  next.Fingerprint = "other";
  next.UpdateLatest = "9";
  auto r = step.report(ctx::Context::Background(), base, next);
  EXPECT_EQ(calls.report, 0);
  EXPECT_FALSE(r.value.ReportPending);

  next.LastError = "new";
  send_error = errs::Error::New("send failed");
  r = step.report(ctx::Context::Background(), base, next);
  EXPECT_EQ(calls.report, 1);
  EXPECT_EQ(r.err.Text(), "send failed");
  EXPECT_TRUE(r.value.ReportPending);
  // Still owed: sent again though nothing changed since.
  send_error = {};
  // Identical previous and next, but the pending flag alone makes the report due.
  r = step.report(ctx::Context::Background(), r.value, r.value);
  EXPECT_EQ(calls.report, 2);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.value.ReportPending);
  // Signed out: nothing sent, the flag stays.
  State out = next;
  out.SignedIn = false;
  // Signed out, no report is sent and an owed report stays owed.
  out.ReportPending = true;
  r = step.report(ctx::Context::Background(), base, out);
  EXPECT_EQ(calls.report, 2);
  EXPECT_TRUE(r.value.ReportPending);
}

TEST(ReportTest, Key) {
  State s;
  s.SignedInAs = "k:e";
  s.Revision = 3;
  timeutil::Time applied = timeutil::FromUnix(1765000000, 500000000);
  applied.offset = 3600;
  s.AppliedAt = applied;
  s.LastError = "x";
  s.Results = "[]";
  s.Skills = R"({"count":1})";
  // Fields are joined with "|". AppliedAt is written in UTC with its fraction, so the 3600-second
  // offset does not show. The trailing "null" is secretsKey of the empty Secrets.
  EXPECT_EQ(reportKey(s), "k:e|3|2025-12-06T05:46:40.5Z|x|[]||{\"count\":1}||null");
}

TEST(SyncTest, ForcedPassKeepsAgentPidAndReports) {
  testsupport::TempHome home;
  State agent_state = goodState(minutes(1), std::chrono::hours(5));
  agent_state.AgentPID = 777;
  // The fingerprint matches, so nothing would be due without Sync's forcing.
  agent_state.Fingerprint = "fp-new";
  ASSERT_FALSE(Save(agent_state));
  Answers a;
  a.fingerprint = "fp-new";
  Calls calls;
  Step step = fakeStep(a, calls);
  auto [s, err] = step.Sync(ctx::Context::Background());
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(calls.apply, 1);  // forced, though nothing was due
  EXPECT_EQ(calls.report, 1);
  // The saved agent's process id survives, though this test runs as another process.
  EXPECT_EQ(s.AgentPID, 777);
  EXPECT_FALSE(s.ReportPending);
  auto [saved, lerr] = Load();
  ASSERT_FALSE(lerr);
  // What Sync saved is exactly the state it returned.
  EXPECT_EQ(EncodeState(saved).value, EncodeState(s).value);

  // ReportNow: only for the same sign-in.
  EXPECT_FALSE(step.ReportNow(ctx::Context::Background(), "qv_other:bob@example.com"));
  EXPECT_EQ(calls.report, 1);
  EXPECT_FALSE(step.ReportNow(ctx::Context::Background(), kMe));
  EXPECT_EQ(calls.report, 2);
}

TEST(SyncTest, StateThatCannotBeSavedIsNotAnUnsentReport) {
  testsupport::TempHome home;
  auto [dir, derr] = store::Dir();
  ASSERT_FALSE(derr);
  // A non-empty folder at the state file's path makes the rename over it fail.
  testsupport::MakeDirs(osfs::Join(dir, "state.json/x"));  // a folder where the file should be
  Answers a;
  Calls calls;
  auto [s, err] = fakeStep(a, calls).Sync(ctx::Context::Background());
  EXPECT_EQ(calls.report, 1);
  // The report was sent, so the error wraps ErrNotSaved and names the file rather than claiming an
  // unsent report.
  EXPECT_TRUE(err.Is(ErrNotSaved)) << err.Text();
  EXPECT_NE(err.Text().find("state.json"), std::string::npos) << err.Text();
}

TEST(SyncTest, SignedOutKeepsReportOwedAndSaves) {
  testsupport::TempHome home;
  Answers a;
  // The bare sentinel, so LastError carries no wrapping prefix.
  a.sign_in = store::ErrNotSignedIn;
  Calls calls;
  auto [s, err] = fakeStep(a, calls).Sync(ctx::Context::Background());
  EXPECT_FALSE(err);
  EXPECT_EQ(calls.report, 0);
  EXPECT_TRUE(s.ReportPending);
  EXPECT_EQ(s.LastError, "not signed in; run login");
  // The owed report is saved too, so a later signed-in pass still sends it.
  EXPECT_TRUE(Load().value.ReportPending);
}

}  // namespace
}  // namespace agent

/*
 * Tests the agent's update check and its loop. Step's function fields for the clock, sign-in,
 * apply, report and update are replaced by lambdas. The Loop fixture runs Step::Run in a temporary
 * home with a one-millisecond interval and ends it by cancelling the context after a set number of
 * sign-ins. Each test then reads back the notices and the state saved on disk with Load.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal/agent/step.h"
#include "internal/format/format.h"
#include "internal/testsupport/testsupport.h"

namespace agent {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// A fixed instant, so that the times in the state and the notices can be predicted.
const timeutil::Time kNow = timeutil::FromUnix(1765000000);
const std::string kMe = "qv_key:ada@example.com";

struct UpdateAnswer {
  std::string latest;
  bool replaced = false;
  errs::Error err;
};

// The Step keeps references to a and calls, so both must outlive it; each update call increments
// calls.
Step updateStep(const UpdateAnswer& a, int& calls) {
  Step s;
  s.nowFunc = [] { return kNow; };
  s.updateFunc = [&a, &calls](const ctx::Context&) -> errs::Result<Release> {
    ++calls;
    return {Release{a.latest, a.replaced}, a.err};
  };
  return s;
}

// Each case starts from a state last checked checked_ago before kNow, with an old latest release
// and an old error. Within six hours nothing runs and the state is kept, while at exactly six
// hours the check runs. A run clears the old error and takes any non-empty latest. It reports
// updated only when the release was replaced without an error, so a digest mismatch keeps the new
// latest but is not an update.
TEST(UpdateCheck, RunsEverySixHours) {
  struct Case {
    const char* name;
    std::optional<timeutil::Duration> checked_ago;  // nullopt: never checked
    UpdateAnswer answer;
    bool ran, updated;
    std::string latest, error;
  } cases[] = {
      {"never checked", std::nullopt, {"2026.12.01.1"}, true, false, "2026.12.01.1", ""},
      {"5 hours ago", hours(5), {"2026.12.01.1"}, false, false, "old", "old error"},
      {"5h59m ago", hours(5) + minutes(59), {"2026.12.01.1"}, false, false, "old", "old error"},
      {"6 hours ago", hours(6), {"2026.12.01.1"}, true, false, "2026.12.01.1", ""},
      {"replaced", hours(7), {"2026.12.01.2", true}, true, true, "2026.12.01.2", ""},
      {"failed after the manifest", hours(7), {"2026.12.01.2", true, errs::Error::New("digest mismatch")}, true,
       false, "2026.12.01.2", "digest mismatch"},
      {"failed before it", hours(7), {"", false, errs::Error::New("no feed")}, true, false, "old", "no feed"},
      {"does not update itself", hours(7), {}, true, false, "old", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    Step step = updateStep(c.answer, calls);
    State s;
    if (c.checked_ago) s.UpdateCheckedAt = kNow.Add(-*c.checked_ago);
    s.UpdateLatest = "old";
    s.UpdateError = "old error";
    auto [next, ran, updated] = step.update(ctx::Context::Background(), s);
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(calls, c.ran ? 1 : 0);
    EXPECT_EQ(updated, c.updated);
    EXPECT_EQ(next.UpdateLatest, c.latest);
    EXPECT_EQ(next.UpdateError, c.error);
    ASSERT_TRUE(next.UpdateCheckedAt);
    // The check time moves to kNow only when the check ran.
    EXPECT_EQ(next.UpdateCheckedAt->sec, c.ran ? kNow.sec : s.UpdateCheckedAt->sec);
  }

  // A Step without updateFunc never checks and leaves UpdateCheckedAt unset.
  Step none;
  none.nowFunc = [] { return kNow; };
  auto [next, ran, updated] = none.update(ctx::Context::Background(), State{});
  EXPECT_FALSE(ran);
  EXPECT_FALSE(next.UpdateCheckedAt);
}

// A step whose passes are all quick: signed in, nothing due after the first
// application; the context ends after `passes` passes.
struct Loop {
  testsupport::TempHome home;
  testsupport::EnvGuard env;
  // passes counts sign-ins; reports and checks count calls of the report and update functions.
  int passes = 0, reports = 0, checks = 0;
  // The sign-in that brings passes to this number cancels the context, so Run ends at that pass's
  // wait.
  int stop_after = 1;
  std::string last_error;
  std::string notes;  // the application's notes of the policy
  errs::Error report_err, update_err;
  bool replace = false;
  // The cancellable context passed to Run; c and cancel refer to its two halves.
  std::pair<ctx::Context, ctx::CancelFunc> scope = ctx::Context::Background().WithCancel();
  ctx::Context& c = scope.first;
  ctx::CancelFunc& cancel = scope.second;
  std::ostringstream notices;

  // Passes a millisecond apart.
  Loop() { env.Set("TOLVANE_TEST_AGENT_INTERVAL_MS", "1"); }

  Step step() {
    Step s;
    // The clock reads a minute later for each sign-in so far, so the times in the state and
    // notices show which pass wrote them.
    s.nowFunc = [this] { return kNow.Add(minutes(passes)); };
    s.signInFunc = [this](const ctx::Context&) -> errs::Result<std::string> {
      if (++passes >= stop_after) cancel();
      // A non-empty last_error makes sign-in fail with that text.
      if (!last_error.empty()) return errs::Error::New(last_error);
      return kMe;
    };
    s.applyFunc = [this](const ctx::Context&) -> errs::Result<Application> {
      // Every pass gets the same application, which is why the saved Revision is 3 in these tests.
      return Application{3, kNow.Add(hours(24)), R"([{"client":"codex","status":"configured"}])", notes};
    };
    s.reportFunc = [this](const ctx::Context&, const State&) {
      ++reports;
      return report_err;
    };
    s.updateFunc = [this](const ctx::Context&) -> errs::Result<Release> {
      ++checks;
      return {Release{"2027.01.01.1", replace}, update_err};
    };
    return s;
  }
};

// Three passes give one report, since nothing changes after the first, and one update check, since
// the passes are minutes apart. No notices are printed. The saved check time is the third pass's:
// kNow plus two minutes.
TEST(AgentLoop, SendsOnceThenOnlyOnChange) {
  Loop l;
  l.stop_after = 3;
  EXPECT_FALSE(l.step().Run(l.c, l.notices));
  EXPECT_EQ(l.passes, 3);
  EXPECT_EQ(l.reports, 1);  // sent once, then only on change
  EXPECT_EQ(l.checks, 1);   // the first pass checks, the next ones are within six hours
  EXPECT_EQ(l.notices.str(), "");
  auto [saved, err] = Load();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(saved.CheckedAt.sec, kNow.Add(minutes(2)).sec);
  EXPECT_EQ(saved.Revision, 3);
  EXPECT_FALSE(saved.ReportPending);
  EXPECT_EQ(saved.UpdateLatest, "2027.01.01.1");
}

// Without the interval override the wait is long, but the context was already cancelled during the
// first sign-in, so Run returns after one pass.
TEST(AgentLoop, EndsAtTheWaitWhenTheContextEnds) {
  Loop l;
  l.env.Unset("TOLVANE_TEST_AGENT_INTERVAL_MS");
  // The wait is a minute; the context ended during the pass ends it at once.
  EXPECT_FALSE(l.step().Run(l.c, l.notices));
  EXPECT_EQ(l.passes, 1);
}

// The update failure is printed once, because only the first pass checks. The sign-in error is
// printed after each of the two passes, with that pass's time.
TEST(AgentLoop, PrintsEachProblem) {
  Loop l;
  l.stop_after = 2;
  l.last_error = "not signed in; run login";
  l.update_err = errs::Error::New("feed unreachable");
  EXPECT_FALSE(l.step().Run(l.c, l.notices));
  std::string t1 = timeutil::FormatRFC3339Nano(kNow);
  std::string t2 = timeutil::FormatRFC3339Nano(kNow.Add(minutes(1)));
  // The check failure once, after the pass that ran it; the last error
  // after every pass, with the check time.
  EXPECT_EQ(l.notices.str(), "could not update: feed unreachable\n" + t1 + " not signed in; run login\n" + t2 +
                                 " not signed in; run login\n");
}

// The policy's notes stand in every pass's state but are logged once.
TEST(AgentLoop, SaysThePolicysNotesOnce) {
  // The notes equal LastError in every pass's state. The first pass prints them because the
  // previous state had no notes; later passes stay silent, and only one report is sent.
  Loop l;
  l.stop_after = 3;
  l.notes = "the policy's mcp_servers is \"enforced\"";
  EXPECT_FALSE(l.step().Run(l.c, l.notices));
  EXPECT_EQ(l.notices.str(), timeutil::FormatRFC3339Nano(kNow) + " " + l.notes + "\n");
  EXPECT_EQ(l.reports, 1);
  EXPECT_EQ(Load().value.LastError, l.notes);
}

// A failing report leaves ReportPending set, so each of the three passes retries it and prints the
// failure.
TEST(AgentLoop, RetriesAPendingReport) {
  Loop l;
  l.stop_after = 3;
  l.report_err = errs::Error::New("gateway down");
  EXPECT_FALSE(l.step().Run(l.c, l.notices));
  EXPECT_EQ(l.reports, 3);
  EXPECT_EQ(l.notices.str(), "could not report to your organization: gateway down\n"
                                 "could not report to your organization: gateway down\n"
                                 "could not report to your organization: gateway down\n");
  EXPECT_TRUE(Load().value.ReportPending);
}

// A replaced release ends Run after the first pass with errUpdatedToANewer, although many passes
// remained. The state is saved before returning, with the update time at kNow plus one minute.
TEST(AgentLoop, EndsAfterAnUpdate) {
  Loop l;
  l.stop_after = 100;
  l.replace = true;
  EXPECT_EQ(l.step().Run(l.c, l.notices), errUpdatedToANewer);
  EXPECT_EQ(l.passes, 1);
  EXPECT_EQ(l.notices.str(), "updated to 2027.01.01.1; restarting\n");
  EXPECT_EQ(Load().value.UpdateCheckedAt->sec, kNow.Add(minutes(1)).sec);
}

// Apply runs only once. The state written by another process is ignored and overwritten with
// Revision 3 and no error.
TEST(AgentLoop, KeepsItsOwnStateBetweenPasses) {
  Loop l;
  l.stop_after = 2;
  Step s = l.step();
  int applied = 0;
  auto apply = s.applyFunc;
  s.applyFunc = [&](const ctx::Context& c) {
    ++applied;
    return apply(c);
  };
  // Another process writes the file between the passes; the agent's next
  // pass starts from its own state (nothing due) and its save overwrites it.
  auto sign_in = s.signInFunc;
  s.signInFunc = [&](const ctx::Context& c) {
    // passes is 1 here only during the second pass's sign-in.
    if (l.passes == 1) {
      State other;
      other.LastError = "written by sync";
      other.Revision = 99;
      errs::Ignore(Save(other));
    }
    return sign_in(c);
  };
  EXPECT_FALSE(s.Run(l.c, l.notices));
  EXPECT_EQ(applied, 1);
  State saved = Load().value;
  EXPECT_EQ(saved.Revision, 3);
  EXPECT_EQ(saved.LastError, "");
}

// The state file holds invalid JSON, so Load fails and Run starts from an empty state; the state
// it saves afterwards has Revision 3.
TEST(AgentLoop, StartsAfreshFromADamagedFile) {
  Loop l;
  ASSERT_FALSE(Save(State{}));
  testsupport::WriteFile(statePath().value, "{not json");
  EXPECT_FALSE(l.step().Run(l.c, l.notices));
  EXPECT_EQ(Load().value.Revision, 3);
}

}  // namespace
}  // namespace agent

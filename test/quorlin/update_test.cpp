// Self-update of the built program: a copy stamped as an older release
// updates itself from the test gateway's signed feed, and every refusal
// leaves the copy and its folder as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/buildinfo/buildinfo.h"
#include "internal/config/config.h"
#include "internal/osfs/osfs.h"
#include "quorlin_e2e.h"
#include "test/gateway/fixture.h"
#include "test/gateway/testkit.h"

namespace e2e {
namespace {

const std::string kOld = "2026.01.01.1";
// The copy under test is stamped kOld and the feed offers kNew unless a case sets "version", so an
// update is due by default.
const std::string kNew = "2026.02.01.1";

// One refused update: the feed handler's params, and the message expected after "error: " on
// standard error.
struct Refusal {
  nlohmann::json params;
  std::string err;
};

class UpdateE2E : public GatewayTest {
 protected:
  UpdateE2E() : GatewayTest(Standins::kNone) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayTest::SetUp());
    q_.Setenv("TOLVANE_QUORLIN_SERVER_URL", gw_.Origin("app.test"));
    // Left unset so the copy is not taken as part of tolvane Desktop; CopiesThatOthersUpdate sets
    // it for that one case.
    q_.Unsetenv("TOLVANE_QUORLIN_EMBEDDED");
    program_ = testkit::StampVersion(testsupport::ReadFile(TOLVANE_QUORLIN_BIN), kOld);
    // StampVersion gives an empty string when it finds no slot to stamp, and every test needs the
    // old version.
    ASSERT_FALSE(program_.empty()) << "the program has no version slot";
    Place(dir_.path());
  }

  // Puts the old copy into `folder`.
  void Place(const std::string& folder) {
    // ExpectUntouched expects the folder to hold only this name, so the copy must keep it.
    copy_ = folder + "/tolvane-quorlin";
    testsupport::WriteFile(copy_, program_, 0755);
  }

  // The feed's release holds the real program only when `real`; refusals
  // need no more than a small stand-in and are quicker for it.
  void Serve(nlohmann::json params, const std::string& feed_scheme = "https", bool real = false) {
    // Only the success test serves the built program, and only it raises the size limit;
    // ProgramPastTheLimitIsRefused relies on the default limit.
    if (real) {
      params["program"] = TOLVANE_QUORLIN_BIN;
      // The sanitizer build is larger than a release may be.
      q_.Setenv("TOLVANE_TEST_UPDATE_LIMIT_MB", "1024");
    }
    // Version and flavor default to a valid newer release for this build, so each refusal differs
    // from a good feed only in the fields it sets.
    if (!params.contains("version")) params["version"] = kNew;
    if (!params.contains("flavor")) params["flavor"] = std::string(buildinfo::BuildFlavor);
    // The scheme is a parameter because CopiesThatOthersUpdate serves an "http" feed, which the
    // program treats as no feed at all.
    std::string feed = feed_scheme + "://feed.test:" + std::to_string(gw_.Port()) + "/quorlin/";
    nlohmann::json record = {{"llm_gateway_url", gw_.Origin("gateway.test")}, {"quorlin_update_url", feed}};
    // This replaces all earlier routes: app.test's client config names the gateway and the feed,
    // and the feed answers every path under this build's flavor.
    gw_.SetRoutes({{.host = "app.test", .path = "/chat-backend/desktop/client-config", .json = record.dump()},
                   {.host = "feed.test",
                    .path_prefix = "/quorlin/" + std::string(buildinfo::BuildFlavor) + "/",
                    .handler = "release_feed",
                    .params = params.dump()}});
    if (real) WarmReleaseFeed(gw_, feed + std::string(buildinfo::BuildFlavor) + "/");
  }

  // For output such as "NAME 2026.01.01.1 (...)\n" this returns "2026.01.01.1"; it returns "" when
  // the line does not start with the binary name and a space.
  std::string VersionOfCopy() {
    Result r = q_.RunProgram(copy_, {"version"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::string line = r.out;
    std::string prefix = std::string(buildinfo::BinaryName()) + " ";
    if (line.rfind(prefix, 0) != 0) return "";
    line = line.substr(prefix.size());
    return line.substr(0, line.find_first_of(" \n"));
  }

  void ExpectRefusals(const std::vector<Refusal>& cases, bool json = false);

  // The copy and its folder are as they were.
  void ExpectUntouched(const std::string& what) {
    // The result is checked with EXPECT_TRUE instead of EXPECT_EQ, so a mismatch does not print
    // the program's bytes.
    EXPECT_TRUE(testsupport::ReadFile(copy_) == program_) << what;
    // A single entry shows that no temporary or backup file was left beside the copy.
    EXPECT_EQ(osfs::ReadDir(osfs::Dir(copy_)).value, (std::vector<std::string>{"tolvane-quorlin"})) << what;
  }

  testsupport::TempDir dir_;
  std::string program_;
  std::string copy_;
};

// Runs the same successful update once for each archive format the feed can serve.
class UpdateE2EFormat : public UpdateE2E, public ::testing::WithParamInterface<std::string> {};

TEST_P(UpdateE2EFormat, ReplacesTheCopyWithTheNewRelease) {
  ASSERT_EQ(VersionOfCopy(), kOld);
  Serve({{"format", GetParam()}}, "https", true);
  Result r = q_.RunProgram(copy_, {"update"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Updated " + std::string(buildinfo::BinaryName()) + " from " + kOld + " to " + kNew + ".\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(VersionOfCopy(), kNew);
  // The update swapped the file in place and left nothing else in the folder.
  EXPECT_EQ(osfs::ReadDir(dir_.path()).value, (std::vector<std::string>{"tolvane-quorlin"}));
  struct stat st {};
  ASSERT_EQ(stat(copy_.c_str(), &st), 0);
  // The new copy keeps the executable mode that Place gave the old one.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Now it is the newest.
  Result again = q_.RunProgram(copy_, {"update", "--json"});
  EXPECT_EQ(again.code, 0) << again.err;
  // The feed still serves kNew, so the second run finds nothing newer and reports "updated":false.
  EXPECT_EQ(again.out, R"({"current":")" + kNew + R"(","latest":")" + kNew + R"(","updated":false})" + "\n");
}

// gtest test names may hold only letters, digits and underscores, so "tar.gz" is given as "targz".
INSTANTIATE_TEST_SUITE_P(Archives, UpdateE2EFormat, ::testing::Values("zip", "tar.gz"),
                         [](const auto& info) { return info.param == "zip" ? "zip" : "targz"; });

// Each refusal prints the error, changes nothing and leaves no temporary
// file; with --json the error comes as an object on standard output.
void UpdateE2E::ExpectRefusals(const std::vector<Refusal>& cases, bool json) {
  for (const auto& c : cases) {
    Serve(c.params);
    Result r = q_.RunProgram(copy_, {"update"});
    EXPECT_EQ(r.code, 1) << c.params.dump();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + c.err + "\n") << c.params.dump();
    ExpectUntouched(c.params.dump());
  }
  // The --json run reuses the feed left by the loop's last case, so it expects that case's error.
  if (!json) return;
  Result j = q_.RunProgram(copy_, {"update", "--json"});
  EXPECT_EQ(j.code, 1);
  EXPECT_EQ(j.out, (nlohmann::json{{"error", cases.back().err}}.dump() + "\n"));
  EXPECT_EQ(j.err, "");
}

// Two tampered signatures and a feed for another flavor are all refused before any download.
TEST_F(UpdateE2E, RefusedManifests) {
  ExpectRefusals({
      {{{"tamper", "manifest"}}, "the update manifest is not signed by tolvane"},
      {{{"tamper", "urlsafe_signature"}}, "the update manifest is not signed by tolvane"},
      {{{"flavor", "other"}},
       "the update feed is for the other build, this is the " + std::string(buildinfo::BuildFlavor) + " build"},
  }, true);
  // Refused before any archive was asked for.
  for (const auto& r : gw_.Requests()) EXPECT_EQ(r.path.find(".tar.gz"), std::string::npos) << r.path;
}

TEST_F(UpdateE2E, RefusedArchives) {
  ExpectRefusals({
      {{{"tamper", "archive"}}, "tolvane-quorlin-darwin-amd64.tar.gz does not match its checksum"},
      {{{"entry", "none"}, {"format", "zip"}}, "tolvane-quorlin-darwin-amd64.zip has no tolvane-quorlin"},
      {{{"entry", "dir"}, {"format", "zip"}}, "tolvane-quorlin-darwin-amd64.zip has no tolvane-quorlin"},
      {{{"entry", "symlink"}}, "tolvane-quorlin-darwin-amd64.tar.gz has no tolvane-quorlin"},
  });
}

TEST_F(UpdateE2E, ProgramPastTheLimitIsRefused) {
  // No higher limit is set here, so the oversized entry exceeds the default limit.
  ExpectRefusals({{{{"entry", "oversized"}}, "the new binary is too large"}});
}

// The job file name carries ".staging" only in the staging flavor.
TEST_F(UpdateE2E, InstalledAgentIsInstalledAgain) {
  // With the job file present the agent is installed again; here launchd
  // is out of reach, which is reported without failing the update.
  testsupport::WriteFile(q_.home() + "/Library/LaunchAgents/" +
                             (std::string(buildinfo::BuildFlavor) == "staging" ? "ai.tolvane.quorlin.staging"
                                                                                : "ai.tolvane.quorlin") +
                             ".plist",
                         "<plist/>");
  Serve({});
  Result r = q_.RunProgram(copy_, {"update"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Updated " + std::string(buildinfo::BinaryName()) + " from " + kOld + " to " + kNew + ".\n");
  // Only the prefix is checked; the rest is whatever launchd's failure says.
  EXPECT_EQ(r.err.rfind("the background agent could not restart on the new release: ", 0), 0u) << r.err;
  EXPECT_EQ(VersionOfCopy(), kNew);
}

TEST_F(UpdateE2E, OlderOrEqualReleaseIsUpToDate) {
  // An equal release, an older one, and the same version with a "v" prefix and "-dev" suffix all
  // count as up to date.
  for (const std::string& v : std::vector<std::string>{kOld, "2025.12.31.9", "v" + kOld + "-dev"}) {
    Serve({{"version", v}});
    Result r = q_.RunProgram(copy_, {"update"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(buildinfo::BinaryName()) + " " + kOld + " is up to date.\n") << v;
    ExpectUntouched(v);
  }
  Result j = q_.RunProgram(copy_, {"update", "--json"});
  // "latest" shows the last version served, "v2026.01.01.1-dev", exactly as the feed wrote it.
  EXPECT_EQ(j.out, R"({"current":")" + kOld + R"(","latest":"v)" + kOld + R"(-dev","updated":false})" + "\n");
  for (const auto& r : gw_.Requests()) EXPECT_EQ(r.path.find(".tar.gz"), std::string::npos) << r.path;
}

TEST_F(UpdateE2E, CopiesThatOthersUpdate) {
  const std::string head = std::string(buildinfo::BinaryName()) + " " + kOld + ": ";
  // An http feed counts as none.
  Serve({}, "http");
  Result http = q_.RunProgram(copy_, {"update"});
  EXPECT_EQ(http.code, 0) << http.err;
  EXPECT_EQ(http.out,
            head + "your tolvane install publishes no updates; your organization updates " +
                std::string(buildinfo::BinaryName()) + ".\n");
  ExpectUntouched("http feed");
  // Cleared so the empty-requests check after the folder loop covers only the embedded and
  // Desktop-folder cases.
  gw_.ClearRequests();

  Serve({});
  q_.Setenv("TOLVANE_QUORLIN_EMBEDDED", "1");
  Result embedded = q_.RunProgram(copy_, {"update", "--json"});
  EXPECT_EQ(embedded.code, 0);
  EXPECT_EQ(embedded.out, R"({"current":")" + kOld +
                              R"(","reason":"this copy is part of tolvane Desktop, which updates it","updated":false})"
                              "\n");
  ExpectUntouched("embedded");
  q_.Unsetenv("TOLVANE_QUORLIN_EMBEDDED");

  // Place moves copy_ into each folder, so later runs and ExpectUntouched use the copy inside it.
  for (std::string folder : {"/tolvane.app/Contents/MacOS", "/Tolvane/resources/bin"}) {
    testsupport::MakeDirs(dir_.path() + folder);
    Place(dir_.path() + folder);
    Result r = q_.RunProgram(copy_, {"update"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, head + "this copy is part of tolvane Desktop, which updates it.\n") << folder;
    ExpectUntouched(folder);
  }
  // Recognizing a copy owned by Desktop needs no request to the server or the feed.
  EXPECT_TRUE(gw_.Requests().empty());

  // A copy reached through a symbolic link is judged by its real place.
  Place(dir_.path() + "/tolvane.app/Contents/MacOS");
  std::string link = dir_.path() + "/link";
  ASSERT_EQ(symlink(copy_.c_str(), link.c_str()), 0);
  Result r = q_.RunProgram(link, {"update"});
  // The link lives outside any Desktop folder, but the copy it points to is inside the bundle, so
  // the update is still declined.
  EXPECT_EQ(r.out, head + "this copy is part of tolvane Desktop, which updates it.\n");
}

TEST_F(UpdateE2E, DeviceManagementTurnsUpdatesOff) {
  Serve({});
  testsupport::InstallDefaults(q_.root());
  testsupport::WriteManagedPlist(q_.root(), "", config::Domain(buildinfo::BuildFlavor),
                                 "<key>QuorlinAutoUpdate</key><false/>");
  Result r = q_.RunProgram(copy_, {"update"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(buildinfo::BinaryName()) + " " + kOld +
                       ": your organization turned automatic updates off.\n");
  ExpectUntouched("managed off");
  // Updates turned off by the organization are decided before any request is made.
  EXPECT_TRUE(gw_.Requests().empty());
}

}  // namespace
}  // namespace e2e

/*
 * Exercises the self-update steps. The tests check release-number ordering and extraction from
 * both zip and tar.gz archives built in memory. They also cover the libarchive load failure in a
 * child process, Replace's permissions, and Restart through fork. The full Updater::Check runs
 * against a test gateway serving a signed release feed. Feed tests drive the gateway's
 * release_feed handler with JSON parameters. The tests assert exact error texts and check that a
 * refused update leaves the program file and its folder unchanged.
 */
#include "internal/update/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/cryptox/cryptox.h"
#include "internal/osfs/osfs.h"
#include "internal/osfs/sysdep.h"
#include "internal/update/archive_api.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"
#include "test/gateway/fixture.h"
#include "test/gateway/testkit.h"

namespace update {
namespace {

using testkit::Entry;
using testkit::EntryType;

// Leading zeros parse to the same numbers, so "2026.12.1.1024" and "2026.12.01.1024" compare
// equal. A "-dev" suffix is dropped, so a dev build with the same four numbers is not newer.
TEST(Versions, Order) {
  const struct {
    std::string a, b;
    bool newer;
  } cases[] = {
      {"2026.12.1.1024", "2026.12.01.1023", true},
      {"2026.12.01.1023", "2026.12.1.1024", false},
      {"v2026.12.01.1023", "2026.12.01.1023", false},  // equal
      {"2026.12.01.1023-dev", "2026.12.01.1023", false},
      {"2026.12.01.1024-dev", "v2026.12.01.1023", true},
      {"2027.1.1.0", "2026.12.31.9999", true},
      {"2026.12.01", "2026.11.01.1", false},  // three fields never parse
      {"2026.11.01.1", "2026.12.01", false},
      {"dev", "2026.12.01.1023", false},
      {"2026.12.01.1023", "dev", false},
      {"2026..12.01.1023", "2026.12.01.1022", true},  // empty fields dropped
      {"2026.12.01.1023.5", "2026.12.01.1022", false},
      {"2026.12.01.x", "2026.12.01.1", false},
      {"9999.12.31.1", "9999.12.31.0", true},  // the local-build yardstick
      {"9999.12.31.1", "9999.12.31.1", false},
      {"9999.12.31.1", "dev", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  // Checks that the "v" and "-dev" are both stripped and that "01" becomes 1.
  EXPECT_EQ(ParseVersion("v2026.12.01.1023-dev"), (std::array<uint64_t, 4>{2026, 12, 1, 1023}));
  EXPECT_FALSE(ParseVersion("dev"));
  // from_chars accepts no sign, so a leading "+" fails.
  EXPECT_FALSE(ParseVersion("+1.2.3.4"));
}

// Runs each archive test once per format. Name's suffix ("release.zip" or "release.tar.gz") is
// what makes extract choose the format.
class Archives : public ::testing::TestWithParam<std::string> {
 protected:
  std::string Build(const std::vector<Entry>& entries) const {
    return GetParam() == "zip" ? testkit::BuildZip(entries) : testkit::BuildTarGz(entries);
  }
  std::string Name() const { return "release." + GetParam(); }
};

TEST_P(Archives, TakesTheFirstRegularFileOfTheName) {
  // Every entry before "bin/prog" with data "first" must be skipped. A folder has the right base
  // name, "prog-other" has the wrong one, and "x/prog" is a symlink. The later top-level "prog"
  // shows that only the first match is taken.
  std::string a = Build({{.name = "bin/", .type = EntryType::kDir},
                         {.name = "bin/prog", .type = EntryType::kDir},
                         {.name = "bin/prog-other", .data = "no"},
                         {.name = "x/prog", .type = EntryType::kSymlink, .data = "/bin/sh"},
                         {.name = "bin/prog", .data = "first"},
                         {.name = "prog", .data = "second"}});
  auto [got, err] = extract(a, Name(), "prog");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got, "first");
}

TEST_P(Archives, ProgramOnlyAsFolderOrLinkOrMissing) {
  // A folder named prog with a file inside, a symlink named prog, an unrelated file, and an empty
  // archive all end in the same "has no" error.
  const std::vector<std::vector<Entry>> cases = {
      {{.name = "prog/", .type = EntryType::kDir}, {.name = "prog/readme", .data = "x"}},
      {{.name = "prog", .type = EntryType::kSymlink, .data = "/bin/sh"}},
      {{.name = "other", .data = "x"}},
      {},
  };
  for (const auto& entries : cases) {
    EXPECT_EQ(extract(Build(entries), Name(), "prog").err.Text(), Name() + " has no prog");
  }
}

TEST_P(Archives, TooLargeProgramStopsAtTheLimit) {
  // One byte over 100 MiB of zeros compresses below 1 MiB, so the failure proves the limit counts
  // decompressed bytes.
  std::string a = Build({{.name = "prog", .zero_fill = (size_t{100} << 20) + 1}});
  EXPECT_LT(a.size(), size_t{1} << 20);  // compressed: the limit is on what comes out
  EXPECT_EQ(extract(a, Name(), "prog").err.Text(), "the new binary is too large");
  // Exactly 100 MiB must pass, because the limit check in extract is strict.
  std::string exact = Build({{.name = "prog", .zero_fill = size_t{100} << 20}});
  auto [got, err] = extract(exact, Name(), "prog");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(got.size(), size_t{100} << 20);
}

TEST_P(Archives, DamagedArchivesFail) {
  std::string a = Build({{.name = "prog", .data = std::string(5000, 'p')}});
  // Half an archive must fail partway rather than return truncated data.
  EXPECT_TRUE(extract(a.substr(0, a.size() / 2), Name(), "prog").err);
  // For tar.gz this text fails the gzip header check; for zip it fails inside libarchive.
  EXPECT_TRUE(extract("not an archive", Name(), "prog").err);
}

INSTANTIATE_TEST_SUITE_P(Formats, Archives, ::testing::Values("zip", "tar.gz"));

// With libarchive out of reach unpacking fails with a clear error. The
// library is opened once per process, so the attempt runs in a child.
TEST(Extract, WithLibarchiveHiddenSaysWhy) {
  // The load result is cached per process, so if another test already opened libarchive the
  // failure cannot be forced here.
  if (detail::ArchiveLoadStarted()) GTEST_SKIP() << "libarchive already opened in this process";
  std::string a = testkit::BuildZip({{.name = "prog", .data = "x"}});
  // The child runs the extraction so the failed load does not stick to this process. A crash comes
  // back as an empty result.
  auto got = testsupport::TextFromChild([&] {
    ::setenv("TOLVANE_TEST_LIBARCHIVE", "/nonexistent/libarchive.so.13", 1);
    return extract(a, "release.zip", "prog").err.Text();
  });
  ASSERT_TRUE(got) << "the child crashed";
  // The message must start with the fixed prefix and name the path that could not be opened.
  EXPECT_EQ(got->rfind("cannot load libarchive: ", 0), 0u) << *got;
  EXPECT_NE(got->find("/nonexistent/libarchive.so.13"), std::string::npos) << *got;
}

TEST(Extract, TarMustBeCompressed) {
  // The gzip header check fails before libarchive is ever loaded.
  EXPECT_EQ(extract("plain", "release.tar", "prog").err.Text(), "gzip: invalid header");
}

TEST(Replace, KeepsPermissionsAddsOwnerExecuteAndLeavesNoTemporary) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/prog";
  testsupport::WriteFile(path, "old", 0640);
  ASSERT_FALSE(Replace(path, "new"));
  EXPECT_EQ(testsupport::ReadFile(path), "new");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Checks that 0640 plus owner-execute gives 0740 and that the other permission bits are kept.
  EXPECT_EQ(st.st_mode & 07777, 0740u);
  // Only the program remains, so no temporary file from the atomic write is left behind.
  EXPECT_EQ(osfs::ReadDir(dir.path()).value, (std::vector<std::string>{"prog"}));

  // A missing target fails with ErrNotExist and creates nothing in the folder.
  EXPECT_TRUE(Replace(dir.path() + "/missing", "x").Is(osfs::ErrNotExist));
  EXPECT_EQ(osfs::ReadDir(dir.path()).value, (std::vector<std::string>{"prog"}));
}

TEST(Restart, RunsTheProgramWithTheSameArguments) {
  testsupport::TempDir dir;
  std::string script = dir.path() + "/record";
  std::string out = dir.path() + "/args";
  // The script writes each argument it receives on its own line to the args file.
  testsupport::WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + out + "'\n", 0755);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The forked child shares this process's arguments and replaces itself with the script. Exit
  // code 99 is reached only if Restart returned, which the status check then catches.
  if (pid == 0) {
    (void)Restart(script);
    _exit(99);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // This process's own arguments after the first, one per line.
  auto args = osfs::sys::ProcessArgs();
  ASSERT_FALSE(args.empty());
  std::string want;
  // argv[0] is not in "$@", so the expected arguments start at index 1.
  for (size_t i = 1; i < args.size(); ++i) want += args[i] + "\n";
  EXPECT_EQ(testsupport::ReadFile(out), want);
}

TEST(Restart, FailureComesBack) {
  // Checks that a failed exec comes back as text naming the operation and the path.
  EXPECT_EQ(Restart("/nonexistent/prog").Text(), "exec /nonexistent/prog: no such file or directory");
}

// The feed, against the test gateway's release handler.
class Feed : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty error text means the gateway started.
    ASSERT_EQ(gw_.Error(), "");
    testkit::Ed25519Key key = testkit::Ed25519Key::FromPEMFile(testkit::ReleaseKeyFile());
    ASSERT_TRUE(key.ok());
    u_.HTTP = httpc::Client(std::chrono::seconds(30));
    // The feed ends in "/", so file names resolve inside /quorlin/prod/.
    u_.Feed = gw_.Origin("feed.test") + "/quorlin/prod/";
    u_.Key = key.Public();
    u_.Flavor = "prod";
    u_.Version = "2026.01.01.1";
    u_.Exe = dir_.path() + "/tolvane-quorlin";
    // The program file starts with fixed content so tests can tell whether it was replaced.
    testsupport::WriteFile(u_.Exe, "old program", 0755);
  }
  void Serve(const std::string& params) {
    // The params JSON tells the release_feed handler what to serve or tamper with.
    gw_.SetRoutes({{.host = "feed.test", .path_prefix = "/quorlin/prod/", .handler = "release_feed", .params = params}});
  }
  // The check's error; the program and its folder must be untouched.
  std::string Refused() {
    auto [out, err] = u_.Check(c_);
    EXPECT_FALSE(out.Replaced);
    EXPECT_EQ(testsupport::ReadFile(u_.Exe), "old program");
    EXPECT_EQ(osfs::ReadDir(dir_.path()).value, (std::vector<std::string>{"tolvane-quorlin"}));
    return err.Text();
  }
  bool Downloaded() const {
    for (const auto& r : gw_.Requests()) {
      // Any request other than the manifest counts as a download.
      if (r.path != "/quorlin/prod/latest.json") return true;
    }
    return false;
  }

  testgateway::Gateway gw_;
  // Members are built in declaration order, so env_ is constructed after the gateway it is given.
  testgateway::EnvScope env_{gw_};
  testsupport::TempDir dir_;
  Updater u_;
  ctx::Context c_ = ctx::Context::Background();
};

TEST_F(Feed, ReplacesWithANewerRelease) {
  for (std::string format : {"zip", "tar.gz"}) {
    // The previous pass replaced the program, so it is reset before each format.
    testsupport::WriteFile(u_.Exe, "old program", 0755);
    // The zip's digest comes in capitals, which match as well.
    Serve(R"({"version":"2026.02.01.1","upper_digest":true,"format":")" + format + R"("})");
    auto [out, err] = u_.Check(c_);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(out.Replaced);
    EXPECT_EQ(out.Latest, "2026.02.01.1");
    EXPECT_EQ(testsupport::ReadFile(u_.Exe), "#!/bin/sh\necho tolvane-quorlin 2026.02.01.1\n");
    EXPECT_EQ(osfs::ReadDir(dir_.path()).value, (std::vector<std::string>{"tolvane-quorlin"}));
  }
  auto seen = gw_.Requests();
  ASSERT_FALSE(seen.empty());
  // Checks the no-cache header and that no Authorization header was sent.
  EXPECT_EQ(seen[0].Header("Cache-Control"), "no-cache");
  EXPECT_FALSE(seen[0].HasHeader("Authorization"));
}

TEST_F(Feed, NotNewerIsUpToDate) {
  // "2026.01.01" has three fields and never parses, so it counts as not newer rather than an
  // error. Latest still reports it.
  for (std::string v : {"2026.01.01.1", "2025.12.31.9", "2026.01.01"}) {
    Serve(R"({"version":")" + v + R"("})");
    auto [out, err] = u_.Check(c_);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(out.Latest, v);
    EXPECT_FALSE(out.Replaced);
  }
  // No archive may be requested when nothing is newer.
  EXPECT_FALSE(Downloaded());
}

TEST_F(Feed, RefusedBeforeDownload) {
  const std::string unsigned_text = "the update manifest is not signed by tolvane";
  const struct {
    std::string params, want;
  } cases[] = {
      {R"({"tamper":"manifest"})", unsigned_text},
      {R"({"tamper":"urlsafe_signature"})", unsigned_text},
      {R"({"flavor":"staging"})", "the update feed is for the staging build, this is the prod build"},
      {R"({"asset":"darwin_arm64"})", "release 2099.01.01.1 has no build for darwin/amd64"},
      {R"({"file":"../tolvane-quorlin.zip"})", R"(bad archive name "../tolvane-quorlin.zip" in the update manifest)"},
      {R"({"file":".hidden.zip"})", R"(bad archive name ".hidden.zip" in the update manifest)"},
      {R"({"file":"a\\b.zip"})", R"(bad archive name "a\\b.zip" in the update manifest)"},
  };
  for (const auto& c : cases) {
    // Cleared so Downloaded looks only at this case's requests.
    gw_.ClearRequests();
    Serve(c.params);
    EXPECT_EQ(Refused(), c.want) << c.params;
    EXPECT_FALSE(Downloaded()) << c.params;
  }
  // A build without a key trusts nothing.
  Serve("{}");
  // An empty key fails the 32-byte length check.
  u_.Key.clear();
  EXPECT_EQ(Refused(), unsigned_text);
}

TEST_F(Feed, RefusedArchives) {
  const struct {
    std::string params, want;
  } cases[] = {
      {R"({"tamper":"archive"})", "tolvane-quorlin-darwin-amd64.tar.gz does not match its checksum"},
      {R"({"entry":"none","format":"zip"})", "tolvane-quorlin-darwin-amd64.zip has no tolvane-quorlin"},
      {R"({"entry":"dir","format":"zip"})", "tolvane-quorlin-darwin-amd64.zip has no tolvane-quorlin"},
      {R"({"entry":"symlink"})", "tolvane-quorlin-darwin-amd64.tar.gz has no tolvane-quorlin"},
  };
  for (const auto& c : cases) {
    Serve(c.params);
    EXPECT_EQ(Refused(), c.want) << c.params;
  }
}

TEST_F(Feed, LimitsAndAddresses) {
  Serve("{}");
  {
    // archiveLimit is shrunk only inside this block.
    testsupport::Override small(archiveLimit, size_t{100});
    EXPECT_EQ(Refused(), gw_.Origin("feed.test") + "/quorlin/prod/tolvane-quorlin-darwin-amd64.tar.gz is too large");
  }
  {
    testsupport::Override small(envelopeLimit, size_t{10});
    EXPECT_EQ(Refused(), gw_.Origin("feed.test") + "/quorlin/prod/latest.json is too large");
  }

  gw_.SetRoutes({{.host = "feed.test", .path = "/quorlin/prod/latest.json", .body = "{"}});
  // Checks that a truncated body is reported as a manifest read error.
  EXPECT_EQ(Refused(), "read the update manifest: unexpected end of JSON input");
  // With no routes the gateway answers 404.
  gw_.SetRoutes({});
  EXPECT_EQ(Refused(), gw_.Origin("feed.test") + "/quorlin/prod/latest.json answered 404");

  // The name is resolved against the feed as a relative reference.
  gw_.SetRoutes({{.host = "feed.test", .path = "/latest.json", .status = 410},
                 {.host = "feed.test", .path = "/quorlin/latest.json", .status = 411}});
  for (const auto& [feed, want] : std::vector<std::pair<std::string, std::string>>{
           {gw_.Origin("feed.test"), gw_.Origin("feed.test") + "/latest.json answered 410"},
           {gw_.Origin("feed.test") + "/quorlin/prod?x=1#f", gw_.Origin("feed.test") + "/quorlin/latest.json answered 411"}}) {
    u_.Feed = feed;
    EXPECT_EQ(Refused(), want);
  }
  // Plain http is refused.
  u_.Feed = "http://feed.test/quorlin/prod/";
  EXPECT_EQ(Refused(), R"(bad update feed "http://feed.test/quorlin/prod/")");
  // Text that does not parse as a URL is refused with the same message.
  u_.Feed = "::";
  EXPECT_EQ(Refused(), R"(bad update feed "::")");
}

TEST(Envelope, SignatureForms) {
  testkit::Ed25519Key key = testkit::Ed25519Key::FromPEMFile(testkit::ReleaseKeyFile());
  std::string manifest = R"({"flavor":"prod","version":"1.2.3.4","assets":{"darwin_amd64":{"file":"a.zip","sha256":"AB"}}})";
  std::string sig = key.Sign(manifest);
  auto envelope = [&](const std::string& m, const std::string& s) {
    return nlohmann::json{{"manifest", m}, {"signature", s}}.dump();
  };
  // Standard padded base64 is accepted.
  auto [m, err] = openEnvelope(envelope(manifest, testkit::B64Std(sig)), key.Public());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(m.Version, "1.2.3.4");
  EXPECT_EQ(m.Assets.at("darwin_amd64").Sha256, "AB");
  const std::string refused = "the update manifest is not signed by tolvane";
  std::string unpadded = testkit::B64Std(sig);
  while (unpadded.back() == '=') unpadded.pop_back();
  EXPECT_EQ(openEnvelope(envelope(manifest, unpadded), key.Public()).err.Text(), refused);
  // A trailing space changes the signed bytes, and a 31-byte key fails the length check.
  EXPECT_EQ(openEnvelope(envelope(manifest + " ", testkit::B64Std(sig)), key.Public()).err.Text(), refused);
  EXPECT_EQ(openEnvelope(envelope(manifest, testkit::B64Std(sig)), key.Public().substr(1)).err.Text(), refused);
  // A correctly signed non-object shows that decoding errors appear only after the signature
  // passed.
  EXPECT_EQ(openEnvelope(envelope("[1]", testkit::B64Std(key.Sign("[1]"))), key.Public()).err.Text(),
            "read the update manifest: json: cannot unmarshal array into manifest (an object)");
}

}  // namespace
}  // namespace update

/*
 * Exercises the folder transfer from naming to the wire: name and size texts, the byte counter,
 * entry-name checks, upload planning with and without git, archives read by GNU tar and python3,
 * and downloads and uploads through a test gateway. Planning tests override the platform root so
 * the planner finds git under a temp tree. Gateway tests build a Client whose token callback
 * records each refused token, serve scripted routes, and check both the exact error text and that
 * the destination's parent holds nothing afterwards. Several cases sit exactly on a limit and one
 * step past it: 2 GiB of upload data, 8 GiB and 500000 entries downloaded.
 */
#include "internal/cloud/transfer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/cloud/cloud.h"
#include "internal/cloud/text.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/proc/proc.h"
#include "internal/testsupport/testsupport.h"
#include "test/gateway/fixture.h"

namespace cloud {
namespace {

using nlohmann::json;
using testgateway::Route;

// The accepted names show letters, digits, dot, underscore, dash and space, up to kMaxFolderName
// (64) bytes.
TEST(TransferNames, ValidNameFolderNameHuman) {
  for (const std::string& ok : std::vector<std::string>{"my project", "a.b_c-d 1", "x", std::string(64, 'a')}) {
    EXPECT_TRUE(ValidName(ok)) << ok;
  }
  // The NUL case needs the three-argument string constructor, since a plain literal would stop at
  // the NUL and leave just "a".
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "Grüße", "a/b", std::string(65, 'a'), std::string("a\0b", 3)}) {
    EXPECT_FALSE(ValidName(bad)) << bad;
  }
  // FolderName turns each character outside letters, digits, dot, underscore and dash into one
  // dash, spaces included: "My Project" gives "My-Project", ü and ß give "Gr--e", and each invalid
  // byte of "\xff\xfe" counts as one character. Edge dots are dropped, a name left empty becomes
  // "project", 70 bytes are cut to 64, and "/" comes out as "-".
  struct {
    std::string path, name;
  } names[] = {{"/home/me/My Project", "My-Project"},
               {"/x/.hidden.", "hidden"},
               {"/x/...", "project"},
               {"/x/" + std::string(70, 'a'), std::string(64, 'a')},
               {"/x/Grüße/", "Gr--e"},
               {"/x/a\xff\xfe", "a--"},
               {"/", "-"}};
  for (const auto& n : names) EXPECT_EQ(FolderName(n.path), n.name) << n.path;
  // Below 1024 the size prints as plain bytes; KB shows no decimal (1536 is 1.5 KB and prints "2
  // KB"), while MB and GB show one decimal.
  struct {
    int64_t n;
    const char* text;
  } sizes[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1536, "2 KB"},
               {1048576, "1.0 MB"},
               {int64_t{512} << 20, "512.0 MB"},
               {int64_t{2} << 30, "2.0 GB"},
               {int64_t{8} << 30, "8.0 GB"}};
  for (const auto& s : sizes) EXPECT_EQ(Human(s.n), s.text) << s.n;
  // Ties the sentinel's fixed text to Human(kMaxUploadCompressed), so changing the limit without
  // updating the message fails here.
  EXPECT_EQ(errFolderTooBig.Text(),
            format::Sprintf("the folder is more than %s compressed; push it to git and clone it in your session "
                            "instead",
                            Human(kMaxUploadCompressed)));
}

// Against max 10, the two five-byte writes report totals 5 and 10. The eleventh byte fails with
// errFolderTooBig and progress is not called for it, yet n reads 11, so the count is raised before
// the limit is checked.
TEST(TransferCounter, ExactlyTheLimitPasses) {
  counter c;
  c.max = 10;
  std::vector<int64_t> seen;
  c.progress = [&](int64_t n) { seen.push_back(n); };
  EXPECT_FALSE(c.write("12345"));
  EXPECT_FALSE(c.write("67890"));
  EXPECT_TRUE(c.write("1").Is(errFolderTooBig));
  EXPECT_EQ(seen, (std::vector<int64_t>{5, 10}));
  EXPECT_EQ(c.n.load(), 11);
  // max left at 0 means no limit, and a write with no progress callback set still succeeds.
  counter unlimited;
  EXPECT_FALSE(unlimited.write(std::string(1 << 20, 'x')));
}

// Names are cleaned before the check, so "a/.." and "" resolve to the folder itself and "..foo" is
// an ordinary name. A leading slash, a backslash, or any climb above the folder after cleaning is
// refused.
TEST(TransferSafeName, Table) {
  struct {
    std::string name;
    std::string target;  // "" for the folder itself, "!" for a refusal
  } cases[] = {
      {"a.txt", "/d/a.txt"},   {"./a/../b", "/d/b"},       {"a//b/./c", "/d/a/b/c"},
      {".", ""},               {"./", ""},                 {"a/..", ""},
      {"../x", "!"},           {"/etc/passwd", "!"},       {"a\\b", "!"},
      {"a/../../x", "!"},      {"..", "!"},                {"./../x", "!"},
      {"a/b/../../../x", "!"}, {"..foo", "/d/..foo"},      {"", ""},
  };
  for (const auto& c : cases) {
    auto [target, err] = safeName("/d", c.name);
    if (c.target == "!") {
      ASSERT_TRUE(err) << c.name;
      // The refusal quotes the name as the archive gave it, before cleaning.
      EXPECT_EQ(err.Text(), format::Sprintf("the archive names %q outside its folder; nothing was written", c.name));
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(target, c.target) << c.name;
    }
  }
}

// Creates the parent folders and writes the data, then sets the mode again with chmod so the exact
// bits hold whatever the creation step left.
void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  testsupport::MakeDirs(osfs::Dir(path));
  testsupport::WriteFile(path, data, static_cast<int>(mode));
  ::chmod(path.c_str(), mode);
}

// Takes the vector by value and sorts that copy, so lists whose order comes from git can be
// compared as sets.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Each test gets its own temp folder and a platform root of root_, so the planner looks for git
// under root_/usr/bin rather than the system path.
class TransferPlan : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  std::string root_ = tmp_.Join("root");
  // git at its system path under the test root: the real one, or a stand-in.
  void useGit(const std::string& script = "") {
    // With no script, links the real git from PATH into root_/usr/bin; with a script, writes it
    // there as an executable file that planning will run.
    std::string bin = root_ + "/usr/bin";
    testsupport::MakeDirs(bin);
    if (script.empty()) {
      std::string real = proc::SearchPath("git");
      ASSERT_FALSE(real.empty()) << "git is needed for this test";
      ASSERT_EQ(::symlink(real.c_str(), (bin + "/git").c_str()), 0);
    } else {
      writeFile(bin + "/git", script, 0755);
    }
  }
  // Runs the git found on PATH, not the one under root_, and uses -C so the repository is set up
  // whatever the current directory; a failure stops the test and shows git's stderr.
  void git(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {proc::SearchPath("git"), "-C", dir});
    auto [out, err] = proc::Run(args);
    ASSERT_FALSE(err) << out.err;
  }
  // Declared after tmp_ and root_, so the root it overrides is already built when it is
  // constructed.
  platform::ScopedOverrides over_{{.root = root_}};
};

// With no git, the planner walks the folder itself. The symlink and the FIFO are not regular
// files, so Skipped is 2, and Bytes is 3 + 10 = 13 from the two regular files.
TEST_F(TransferPlan, WalkWithoutGitSkipsLinksAndSpecialFiles) {
  std::string f = tmp_.Join("work");
  writeFile(f + "/a.txt", "aaa");
  writeFile(f + "/sub/b.bin", std::string(10, 'b'));
  ASSERT_EQ(::symlink("/etc/passwd", (f + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((f + "/fifo").c_str(), 0644), 0);
  auto [plan, err] = PlanUpload(f);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(plan.Root, f);
  EXPECT_EQ(plan.Files, (std::vector<std::string>{"a.txt", "sub/b.bin"}));
  EXPECT_EQ(plan.Bytes, 13);
  EXPECT_EQ(plan.Skipped, 2);
  EXPECT_FALSE(plan.Git);
}

// The .gitignore excludes build/. Planning the app subfolder lists tracked main.c and untracked
// new.txt, leaves out build/out.o, and counts the tracked symlink as Skipped.
TEST_F(TransferPlan, GitIgnoreRulesAndTheTopGitFolder) {
  useGit();
  std::string repo = tmp_.Join("repo");
  writeFile(repo + "/.gitignore", "build/\n");
  writeFile(repo + "/app/main.c", "int main;\n");
  writeFile(repo + "/app/build/out.o", "object");
  writeFile(repo + "/app/new.txt", "untracked");
  ASSERT_EQ(::symlink("main.c", (repo + "/app/link").c_str()), 0);
  git(repo, {"init", "-q"});
  git(repo, {"add", ".gitignore", "app/main.c", "app/link"});

  auto [sub, err] = PlanUpload(repo + "/app");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(sub.Git);
  // Sorted because the order comes from git's listing.
  EXPECT_EQ(sorted(sub.Files), (std::vector<std::string>{"main.c", "new.txt"}));
  EXPECT_EQ(sub.Skipped, 1);  // the link

  // Planning the repository top also carries the .git folder itself, as .git/HEAD shows, while
  // ignored build output stays out.
  auto [top, terr] = PlanUpload(repo);
  ASSERT_FALSE(terr) << terr.Text();
  bool has_head = false, has_build = false;
  for (const auto& f : top.Files) {
    has_head |= f == ".git/HEAD";
    has_build |= f.find("build/") != std::string::npos;
  }
  EXPECT_TRUE(has_head);
  EXPECT_FALSE(has_build);
}

// The .git/HEAD file marks the folder as a repository, so the planner runs the script placed at
// root_/usr/bin/git. That script exits 3, and the planner returns an error naming the folder and
// the status instead of a plan.
TEST_F(TransferPlan, FailingGitStopsThePlan) {
  useGit("#!/bin/sh\necho broken >&2\nexit 3\n");
  std::string repo = tmp_.Join("repo");
  writeFile(repo + "/.git/HEAD", "ref");
  writeFile(repo + "/a", "a");
  auto [plan, err] = PlanUpload(repo);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), repo +
                            " is in a git repository, but git could not list its files (exit status 3); install "
                            "git or fix the repository, so git-ignored files stay off the upload");
}

// truncate makes a sparse file of exactly kMaxUploadBytes and then one byte more, so no 2 GiB is
// ever written. Both sizes print as "2.0 GB", yet the second is refused, because the check is on
// the summed byte count.
TEST_F(TransferPlan, TwoGiBPassesOneByteMoreDoesNot) {
  std::string f = tmp_.Join("big");
  testsupport::MakeDirs(f);
  for (auto [size, ok] : {std::pair{kMaxUploadBytes, true}, std::pair{kMaxUploadBytes + 1, false}}) {
    { std::ofstream(f + "/sparse").close(); }
    ASSERT_EQ(::truncate((f + "/sparse").c_str(), size), 0);
    auto [plan, err] = PlanUpload(f);
    if (ok) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(plan.Bytes, kMaxUploadBytes);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), f + " holds 2.0 GB, more than the 2.0 GB a folder upload takes; push it to git and "
                                "clone it in your session instead");
    }
  }
}

// Our uploads as other tools read them.
TEST(TransferArchive, GNUTarAndPythonReadOurUploads) {
  // The plan also names "vanished", which does not exist; the archive is still written, and both
  // readers see only the four real files.
  testsupport::TempDir tmp;
  std::string src = tmp.Join("src");
  // The name is longer than the 100 bytes a classic tar name field holds and mixes spaces with
  // non-ASCII, so both readers must handle the long-name form.
  std::string odd = "dir with spaces/Grüße ñ/" + std::string(180, 'p') + ".txt";
  writeFile(src + "/plain.txt", "plain\n");
  writeFile(src + "/run.sh", "#!/bin/sh\n", 0755);
  writeFile(src + "/" + odd, std::string(5000, 'o'), 0600);
  writeFile(src + "/empty", "");
  Plan plan;
  plan.Root = src;
  plan.Files = {"plain.txt", "run.sh", odd, "empty", "vanished"};
  std::string gz;
  ASSERT_FALSE(writeArchive(plan, [&](std::string_view b) {
    gz.append(b);
    return errs::Error();
  }));
  testsupport::WriteFile(tmp.Join("up.tar.gz"), gz);

  std::string out = tmp.Join("gnu");
  testsupport::MakeDirs(out);
  auto [res, err] = proc::Run({"tar", "-xzf", tmp.Join("up.tar.gz"), "-C", out});
  ASSERT_FALSE(err) << res.err;
  for (const std::string& f : {std::string("plain.txt"), std::string("run.sh"), odd, std::string("empty")}) {
    EXPECT_EQ(testsupport::ReadFile(out + "/" + f), testsupport::ReadFile(src + "/" + f)) << f;
    EXPECT_EQ(osfs::Stat(out + "/" + f).value.Perm(), osfs::Stat(src + "/" + f).value.Perm()) << f;
  }
  // Prints each member's name, mode, size, owner ids, user name and regular-file flag; the
  // expected output shows uid and gid 0 and an empty user name for every file.
  auto [py, perr] = proc::Run({"python3", "-c",
                               "import sys,tarfile\n"
                               "for m in tarfile.open(sys.argv[1]):\n"
                               "  print(m.name, oct(m.mode), m.size, m.uid, m.gid, repr(m.uname), m.isreg())\n",
                               tmp.Join("up.tar.gz")});
  // A negative exit code is taken to mean python3 could not be started, so the test is skipped
  // rather than failed.
  if (perr && py.exit_code < 0) GTEST_SKIP() << "python3 is not installed";
  ASSERT_FALSE(perr) << py.err;
  EXPECT_EQ(py.out, "plain.txt 0o644 6 0 0 '' True\nrun.sh 0o755 10 0 0 '' True\n" + odd +
                        " 0o600 5000 0 0 '' True\nempty 0o644 0 0 0 '' True\n");
}

// Declared ahead of its definition because the next test uses it.
std::string noisy(size_t n);

// Four MiB of poorly compressing text makes the compressor emit output before f is fully copied.
// On that first output the test cuts f to one byte, so the copy ends short of the size in its
// header, and writeArchive fails naming f.
TEST(TransferArchive, AFileThatShrankEndsTheArchive) {
  testsupport::TempDir tmp;
  writeFile(tmp.Join("f"), noisy(4 << 20));
  Plan plan{.Root = tmp.path(), .Files = {"f"}};
  bool shrunk = false;
  errs::Error err = writeArchive(plan, [&](std::string_view) {
    // The first compressed bytes leave while the file is being copied.
    if (!shrunk) EXPECT_EQ(::truncate(tmp.Join("f").c_str(), 1), 0);
    shrunk = true;
    return errs::Error();
  });
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(err.Text(), "f changed while it was being read: unexpected EOF");
}

// client() points a Client at the test gateway. Its token callback records every refused token it
// is handed and answers "tok-1" on a first call and "tok-2" after a refusal.
class TransferGateway : public ::testing::Test {
 protected:
  Client client() {
    Client cl;
    cl.Gateway = gw_.Origin();
    cl.HTTP = httpc::Client(std::chrono::seconds(30));
    cl.Stream = httpc::Client();
    cl.Token = [this](const ctx::Context&, const std::string& refused) -> errs::Result<std::string> {
      refused_.push_back(refused);
      return std::string(refused.empty() ? "tok-1" : "tok-2");
    };
    return cl;
  }
  // Replaces all gateway routes with one folder_download route that takes params as JSON text.
  void serve(const json& params, const std::string& path_prefix = "/quorlin/cloud/") {
    gw_.SetRoutes({Route{.path_prefix = path_prefix, .handler = "folder_download", .params = params.dump()}});
  }
  // Reads what the gateway recorded of each upload, one JSON object per line of uploads.jsonl.
  std::vector<json> uploads() {
    std::vector<json> out;
    std::ifstream in(gw_.Dir() + "/uploads.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // The folder a pull writes into holds nothing the pull made.
  void expectNothingLeft(const std::string& dest) {
    // Each case uses its own parent folder, so an empty parent means no partial or temporary
    // sibling outlived the failed pull.
    EXPECT_FALSE(osfs::Exists(dest)) << dest;
    auto [names, err] = osfs::ReadDir(osfs::Dir(dest));
    EXPECT_TRUE(names.empty()) << names.size() << " left, first " << (names.empty() ? "" : names[0]);
  }

  testgateway::Gateway gw_;
  // Declared after gw_ because it is built from it.
  testgateway::EnvScope env_{gw_};
  testsupport::TempDir tmp_;
  std::vector<std::string> refused_;
  ctx::Context c_ = ctx::Context::Background();
};

// Text that compresses poorly.
std::string noisy(size_t n) {
  // A linear congruential sequence seeded with 12345 picks each letter from bits 16 and up of the
  // state, so the text is the same on every run yet gzip shrinks it little.
  std::string s(n, ' ');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  return s;
}

// Builds one entry description for the download handler: name and data, with extra keys such as
// digest, type or fill merged over them.
json file(const std::string& name, const std::string& data, json extra = json::object()) {
  json f = {{"name", name}, {"data", data}};
  f.update(extra);
  return f;
}

// Each case serves a crafted archive to a fresh destination and expects an exact refusal with
// nothing left. The cases cover names that escape, missing or wrong digests, the 8 GiB limit, tar
// or gzip streams that end early, and a connection cut mid-file, whose message names x, the file
// being written.
TEST_F(TransferGateway, HostileArchivesLeaveNothingBehind) {
  const std::string cut = "the download was cut off: unexpected EOF";
  // In "skipped data counts", the 4096 fill bytes of an entry of an unhandled type plus 8 GiB −
  // 100 exceed 8 GiB by 3996, so data that is passed over still counts toward kMaxDownloadBytes.
  struct Case {
    const char* what;
    json params;
    std::string message;
  } cases[] = {
      {"parent", {{"files", {file("ok", "1"), file("../evil", "x")}}},
       "the archive names \"../evil\" outside its folder; nothing was written"},
      {"absolute", {{"files", {file("/tmp/evil", "x")}}},
       "the archive names \"/tmp/evil\" outside its folder; nothing was written"},
      {"backslash", {{"files", {file("a\\b", "x")}}},
       "the archive names \"a\\\\b\" outside its folder; nothing was written"},
      {"climbs after cleaning", {{"files", {file("a/../../x", "x")}}},
       "the archive names \"a/../../x\" outside its folder; nothing was written"},
      {"no digest", {{"files", {file("x", "data", {{"digest", "none"}})}}},
       "x arrived without its checksum; nothing was written"},
      {"wrong digest", {{"files", {file("x", "data", {{"digest", std::string(64, 'a')}})}}},
       "x does not match the checksum the cloud sent; nothing was written"},
      {"8 GiB + 1 header", {{"huge", (int64_t{8} << 30) + 1}}, "the cloud folder is more than 8.0 GB; nothing was written"},
      {"skipped data counts", {{"files", {file("skipped", "", {{"type", "other"}, {"fill", 4096}})}}, {"huge", (int64_t{8} << 30) - 100}, {"huge_type", "Z"}},
       "the cloud folder is more than 8.0 GB; nothing was written"},
      {"no end blocks", {{"files", {file("x", "data")}}, {"end", false}}, cut},
      {"no gzip trailer", {{"files", {file("x", "data")}}, {"trailer", false}}, cut},
      {"connection cut", {{"files", {file("x", noisy(200000))}}, {"cut_after", 20000}},
       "the download was cut off at x: the connection to gateway.test:" + std::to_string(gw_.Port()) +
           " was cut off; nothing was written. Check your connection and pull again."},
  };
  Client cl = client();
  int i = 0;
  for (const auto& tc : cases) {
    serve(tc.params);
    std::string dest = tmp_.Join("case" + std::to_string(i++)) + "/dest";
    auto [pulled, err] = cl.Download(c_, Source{.SentFolder = "proj"}, dest, false, nullptr);
    ASSERT_TRUE(err) << tc.what;
    EXPECT_EQ(err.Text(), tc.message) << tc.what;
    expectNothingLeft(dest);
  }
  // A body that is not gzip fails at the header and also leaves nothing.
  gw_.SetRoutes({Route{.path_prefix = "/quorlin/cloud/", .body = "<html>not an archive</html>"}});
  auto [pulled, err] = cl.Download(c_, Source{.SentFolder = "proj"}, tmp_.Join("html/dest"), false, nullptr);
  EXPECT_EQ(err.Text(), "the cloud folder did not arrive as an archive: gzip: invalid header");
  expectNothingLeft(tmp_.Join("html/dest"));
}

TEST_F(TransferGateway, FiveHundredThousandAndOneEntriesAreRefused) {
  // 500001 link entries are one past kMaxDownloadEntries. They are refused by count even though
  // links are never made.
  serve({{"links", 500001}});
  std::string dest = tmp_.Join("many/dest");
  auto [pulled, err] = client().Download(c_, Source{.SentFolder = "proj"}, dest, false, nullptr);
  EXPECT_EQ(err.Text(), "the cloud folder holds more than 500000 files; nothing was written");
  expectNothingLeft(dest);
}

// The symlink, hard link, FIFO and char device entries are dropped, so "evil" becomes a real
// directory holding evil/x instead of a link to outside, and "./a/../b" cleans to b. Files is 2
// and Bytes is 6 + 1 = 7; the sub/ entry makes a folder but adds no file.
TEST_F(TransferGateway, LinksDevicesAndFIFOsAreNeverMade) {
  std::string outside = tmp_.Join("outside");
  testsupport::MakeDirs(outside);
  serve({{"files",
          {{{"name", "evil"}, {"type", "symlink"}, {"link", outside}},
           file("evil/x", "inside"),
           {{"name", "hard"}, {"type", "hardlink"}, {"link", "/etc/passwd"}},
           {{"name", "pipe"}, {"type", "fifo"}},
           {{"name", "dev"}, {"type", "char"}},
           {{"name", "sub/"}, {"type", "dir"}},
           file("./a/../b", "b", {{"upper", true}})}}});
  std::string dest = tmp_.Join("pull/dest");
  std::vector<int64_t> progress;
  auto [pulled, err] = client().Download(c_, Source{.OwnConversation = "conv-1", .NameQuery = "my name"}, dest, false,
                                         [&](int64_t n) { progress.push_back(n); });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(pulled.Path, dest);
  EXPECT_EQ(pulled.Files, 2);
  EXPECT_EQ(pulled.Bytes, 7);
  EXPECT_EQ(pulled.SetAside, "");
  EXPECT_EQ(sorted(osfs::ReadDir(dest).value), (std::vector<std::string>{"b", "evil", "sub"}));
  EXPECT_TRUE(S_ISDIR(osfs::Lstat(dest + "/evil").value.mode));
  EXPECT_EQ(testsupport::ReadFile(dest + "/evil/x"), "inside");
  EXPECT_TRUE(osfs::ReadDir(outside).value.empty());
  EXPECT_FALSE(progress.empty());
  // A single request: a pull of a conversation's own folder goes to its download path with the
  // name form-encoded in the query, using the first token.
  auto seen = gw_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/quorlin/cloud/conversations/conv-1/download");
  EXPECT_EQ(seen[0].query, "name=my+name");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok-1");
}

// A bad folder name or conversation id fails before any request is sent and before any folder is
// made, since tmp_/d never appears.
TEST_F(TransferGateway, UncheckedIdsAndNamesNeverReachAPath) {
  Client cl = client();
  std::string dest = tmp_.Join("d/dest");
  EXPECT_EQ(cl.Download(c_, Source{.SentFolder = "../x"}, dest, false, nullptr).err.Text(),
            "\"../x\" is not a folder name the session takes (letters, digits, dots, dashes, underscores, spaces)");
  EXPECT_EQ(cl.Download(c_, Source{.OwnConversation = ".."}, dest, false, nullptr).err.Text(),
            "\"..\" is not a conversation or approval id");
  EXPECT_EQ(cl.Upload(c_, "a/b", nullptr, Plan{}).err.Text(),
            "\"a/b\" is not a folder name the session takes (letters, digits, dots, dashes, underscores, spaces)");
  EXPECT_TRUE(gw_.Requests().empty());
  EXPECT_FALSE(osfs::Exists(tmp_.Join("d")));
}

TEST_F(TransferGateway, ExistingDestinationAndReplace) {
  std::string dest = tmp_.Join("dest");
  writeFile(dest + "/old.txt", "old");
  serve({{"files", {file("new.txt", "new")}}});
  Client cl = client();
  // Without replace, an existing destination fails before any request is sent.
  auto [p0, err0] = cl.Download(c_, Source{.SentFolder = "proj"}, dest, false, nullptr);
  EXPECT_EQ(err0.Text(), dest + " already exists; pick another folder, or pass --replace to keep the current one "
                                "beside it");
  EXPECT_TRUE(gw_.Requests().empty());

  // With replace, the old folder is moved aside under a stamp from the overridden clock. The
  // expected stamp is built here from the same instant in local time as %Y%m%d-%H%M%S.
  platform::ScopedOverrides clock({.now = [] { return timeutil::FromUnix(1700000000).Local(); }});
  std::time_t t = 1700000000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string plain = dest + ".previous-" + stamp;
  // Because the plain stamped name is already taken, setAside moves on to the -1 suffix.
  testsupport::MakeDirs(plain);  // the plain name is taken: -1 comes next
  auto [p1, err1] = cl.Download(c_, Source{.SentFolder = "proj"}, dest, true, nullptr);
  ASSERT_FALSE(err1) << err1.Text();
  EXPECT_EQ(p1.SetAside, plain + "-1");
  EXPECT_EQ(testsupport::ReadFile(plain + "-1/old.txt"), "old");
  EXPECT_EQ(testsupport::ReadFile(dest + "/new.txt"), "new");
  // A refused pull with replace keeps the current folder where it is.
  serve({{"files", {file("x", "x", {{"digest", "none"}})}}});
  // After this refused pull, dest still holds new.txt.
  auto [p2, err2] = cl.Download(c_, Source{.SentFolder = "proj"}, dest, true, nullptr);
  EXPECT_TRUE(err2);
  EXPECT_EQ(testsupport::ReadFile(dest + "/new.txt"), "new");
}

TEST_F(TransferGateway, RefusalsAndTheOneRetry) {
  Client cl = client();
  // The first route answers one 401 and then gives way. The download asks for a new token, passing
  // the refused tok-1, and the retry reaches the archive route, so refused_ holds "" then "tok-1".
  gw_.SetRoutes({Route{.path_prefix = "/quorlin/cloud/", .times = 1, .status = 401},
                 Route{.path_prefix = "/quorlin/cloud/", .handler = "folder_download",
                       .params = json{{"files", {file("a", "a")}}}.dump()}});
  auto [p, err] = cl.Download(c_, Source{.SentFolder = "proj"}, tmp_.Join("r/dest"), false, nullptr);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(refused_, (std::vector<std::string>{"", "tok-1"}));

  // A 404 surfaces as a Refused error whose text is "refused", and nothing is left on disk.
  serve({{"status", 404}});
  auto [p2, err2] = cl.Download(c_, Source{.SentFolder = "proj"}, tmp_.Join("r2/dest"), false, nullptr);
  ASSERT_NE(AsRefused(err2), nullptr);
  EXPECT_EQ(err2.Text(), "refused");
  expectNothingLeft(tmp_.Join("r2/dest"));

  // Uploads are never sent twice: a 401 is the answer.
  refused_.clear();
  // An upload met with a 401 returns that Refused status, and the token was asked for only once.
  gw_.SetRoutes({Route{.path_prefix = "/quorlin/cloud/folders/", .status = 401}});
  writeFile(tmp_.Join("up/a"), "a");
  auto [plan, perr] = PlanUpload(tmp_.Join("up"));
  ASSERT_FALSE(perr);
  auto [u, uerr] = cl.Upload(c_, "proj", nullptr, plan);
  ASSERT_NE(AsRefused(uerr), nullptr);
  EXPECT_EQ(AsRefused(uerr)->Status, 401);
  EXPECT_EQ(refused_, (std::vector<std::string>{""}));
}

// python3 writes a PAX archive that carries each file's SHA-256 hex digest in a per-file PAX
// header. The pull accepts those digests, handles the 150-byte name, and keeps mode 0755.
TEST_F(TransferGateway, PythonArchivesWithDigestsPull) {
  std::string gz = tmp_.Join("py.tar.gz");
  auto [py, perr] = proc::Run(
      {"python3", "-c",
       "import sys,io,tarfile,hashlib\n"
       "t=tarfile.open(sys.argv[1],'w:gz',format=tarfile.PAX_FORMAT)\n"
       "for n,d,m in (('top.txt',b'top',0o644),('deep/er/" + std::string(150, 'n') + ".sh',b'#!/bin/sh',0o755)):\n"
       "  i=tarfile.TarInfo(n); i.size=len(d); i.mode=m\n"
       "  i.pax_headers={'TOLVANE.sha256':hashlib.sha256(d).hexdigest()}\n"
       "  t.addfile(i,io.BytesIO(d))\n"
       "t.close()\n",
       gz});
  if (perr && py.exit_code < 0) GTEST_SKIP() << "python3 is not installed";
  ASSERT_FALSE(perr) << py.err;
  gw_.SetRoutes({Route{.path_prefix = "/quorlin/cloud/", .body_file = gz}});
  std::string dest = tmp_.Join("py/dest");
  auto [p, err] = client().Download(c_, Source{.SentFolder = "proj"}, dest, false, nullptr);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(p.Files, 2);
  EXPECT_EQ(testsupport::ReadFile(dest + "/top.txt"), "top");
  std::string deep = dest + "/deep/er/" + std::string(150, 'n') + ".sh";
  EXPECT_EQ(testsupport::ReadFile(deep), "#!/bin/sh");
  EXPECT_EQ(osfs::Stat(deep).value.Perm(), 0755);
}

// The files cover spaces, non-ASCII, a 100-byte folder with a 99-byte name, NUL and 0xff bytes,
// and four modes. All of them must come back byte for byte with their modes.
TEST_F(TransferGateway, UploadThenPullKeepsBytesAndModes) {
  std::string src = tmp_.Join("src");
  struct F {
    std::string name, data;
    mode_t mode;
  } files[] = {
      {"with spaces/a file.txt", "spaces\n", 0644},
      {"ñandú/Grüße.md", "non-ASCII \xe2\x9c\x93\n", 0600},
      {std::string(100, 'd') + "/" + std::string(99, 'f'), std::string(70000, '\x01'), 0755},
      {"bin.dat", std::string("\0\xff\x00zz", 5), 0640},
  };
  for (const auto& f : files) writeFile(src + "/" + f.name, f.data, f.mode);
  auto [plan, perr] = PlanUpload(src);
  ASSERT_FALSE(perr) << perr.Text();
  gw_.SetRoutes({Route{.method = "POST", .path_prefix = "/quorlin/cloud/folders/", .handler = "folder_upload"},
                 Route{.method = "GET", .path_prefix = "/quorlin/cloud/folders/", .handler = "folder_download",
                       .params = R"({"uploaded": "my proj"})"}});
  std::atomic<int64_t> sent{0};
  auto [up, uerr] = client().Upload(c_, "my proj", [&](int64_t n) { sent = n; }, plan);
  ASSERT_FALSE(uerr) << uerr.Text();
  EXPECT_EQ(up.Folder, "my proj");
  EXPECT_EQ(up.Path, "shared/my proj");
  EXPECT_EQ(up.Files, 4);
  auto recorded = uploads();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["error"], "");
  // The gateway's recorded byte count equals the last progress total, so progress counts the
  // compressed bytes actually sent.
  EXPECT_EQ(recorded[0]["bytes"].get<int64_t>(), sent.load());
  auto seen = gw_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The space in the folder name is escaped as %20 in the upload path.
  EXPECT_EQ(seen[0].path, "/quorlin/cloud/folders/my%20proj");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/x-tar");
  std::map<std::string, json> by_name;
  for (const auto& e : recorded[0]["entries"]) by_name[e["name"]] = e;
  for (const auto& f : files) {
    ASSERT_TRUE(by_name.count(f.name)) << f.name;
    EXPECT_EQ(by_name[f.name]["size"].get<size_t>(), f.data.size());
    EXPECT_EQ(by_name[f.name]["mode"].get<int>(), static_cast<int>(f.mode));
  }

  std::string dest = tmp_.Join("back/dest");
  auto [pulled, derr] = client().Download(c_, Source{.SentFolder = "my proj"}, dest, false, nullptr);
  ASSERT_FALSE(derr) << derr.Text();
  EXPECT_EQ(pulled.Files, 4);
  for (const auto& f : files) {
    EXPECT_EQ(testsupport::ReadFile(dest + "/" + f.name), f.data) << f.name;
    EXPECT_EQ(osfs::Stat(dest + "/" + f.name).value.Perm(), f.mode) << f.name;
  }
}

// A transfer that moves no byte for the idle limit ends with its reason,
// keeping nothing: a server that takes the connection and never answers,
// and an answer that stops half-way.
TEST_F(TransferGateway, StalledTransfersEndAndKeepNothing) {
  testsupport::EnvGuard env;
  // Shortens the idle limit to 300 ms for this test.
  env.Set("TOLVANE_TEST_TRANSFER_IDLE_MS", "300");
  // This socket listens but never accepts, so the connection is made at the kernel yet no byte
  // ever comes back.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Client quiet = client();
  quiet.Gateway = format::Sprintf("https://127.0.0.1:%d", static_cast<int64_t>(ntohs(addr.sin_port)));

  const std::string pullStalled =
      "the download stalled: nothing arrived for 300 ms, and nothing was written. Check your connection and pull "
      "again.";
  std::string dest = tmp_.Join("silent/dest");
  auto [none, nerr] = quiet.Download(c_, Source{.SentFolder = "proj"}, dest, false, nullptr);
  EXPECT_EQ(nerr.Text(), pullStalled);
  // The stall is an ErrCutOff, and explain returns its text unchanged.
  EXPECT_TRUE(nerr.Is(ErrCutOff));
  EXPECT_EQ(explain(nerr, "https://gw"), pullStalled);
  expectNothingLeft(dest);

  // One byte of a gzip header, then nothing for far longer than the limit.
  gw_.SetRoutes({Route{.path_prefix = "/quorlin/cloud/",
                       .chunks = {{.data = "\x1f"}, {.data = "x", .delay_ms = 20000}}}});
  dest = tmp_.Join("half/dest");
  auto [half, herr] = client().Download(c_, Source{.SentFolder = "proj"}, dest, false, nullptr);
  EXPECT_EQ(herr.Text(), pullStalled);
  expectNothingLeft(dest);

  writeFile(tmp_.Join("src/a.txt"), "a\n", 0644);
  auto [plan, perr] = PlanUpload(tmp_.Join("src"));
  ASSERT_FALSE(perr) << perr.Text();
  // The same silent server stalls an upload too, with the upload's own wording.
  auto [up, uerr] = quiet.Upload(c_, "proj", nullptr, plan);
  EXPECT_EQ(uerr.Text(), "the upload stalled: nothing moved for 300 ms. Check your connection and send it again.");
  ::close(silent);
}

// A folder all sent whose answer never comes ends after the answer limit
// (shortened here), with its own reason, however long the idle limit.
TEST_F(TransferGateway, AnUnansweredUploadEndsAfterTheAnswerLimit) {
  testsupport::EnvGuard env;
  // The answer limit is 500 ms while the route waits 20 s to reply. The upload ends well within 10
  // s with its own message, which points to where the folder may still appear.
  env.Set("TOLVANE_TEST_UPLOAD_ANSWER_MS", "500");
  gw_.SetRoutes({Route{.method = "POST", .path_prefix = "/quorlin/cloud/folders/", .json = R"({"files": 1})",
                       .delay_ms = 20000}});
  writeFile(tmp_.Join("src/a.txt"), "a\n", 0644);
  auto [plan, perr] = PlanUpload(tmp_.Join("src"));
  ASSERT_FALSE(perr) << perr.Text();
  int64_t progressed = 0;
  const auto start = std::chrono::steady_clock::now();
  auto [up, err] = client().Upload(c_, "proj", [&](int64_t n) { progressed = n; }, plan);
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string want =
      "the folder was sent, but your cloud agent did not confirm it within 500 ms; it may still appear as "
      "./shared/proj. Look for it in a session before you send it again.";
  EXPECT_EQ(err.Text(), want);
  EXPECT_TRUE(err.Is(ErrCutOff));
  EXPECT_EQ(explain(err, "https://gw"), want);
  EXPECT_GT(progressed, 0);
  EXPECT_LT(took, std::chrono::seconds(10));
  // The whole body had arrived before the wait began.
  auto seen = gw_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The body size the gateway saw equals the last progress total.
  EXPECT_EQ(static_cast<int64_t>(seen[0].body.size()), progressed);
}

}  // namespace
}  // namespace cloud

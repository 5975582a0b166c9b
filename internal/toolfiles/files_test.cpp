/*
 * Tests the tool-file helpers. They cover shell quoting of command words, checked against fixed
 * strings and by running /bin/sh, and recognition of the program's own command line. They also
 * cover JSONC comment and trailing-comma stripping, atomic writes that keep a one-time private
 * backup, JSON parse and pretty-print round trips, refusal of JSON that a rewrite would alter, and
 * the error text for a folder owned by another user. gtest builds a new FilesTest fixture for each
 * test, so each test has its own temporary folder. path_ sits one folder below that folder, so a
 * write must create the folder, and backup_ is the path plus the backup suffix. Table-driven cases
 * stream the row's input or expected text so a failure names its row.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/toolfiles/toolfiles.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/proc/proc.h"
#include "internal/testsupport/testsupport.h"

namespace toolfiles {
namespace {

// Only the permission bits are returned, so comparisons against 0600 or 0644 are not upset by the
// file-type bits that Stat also reports.
mode_t modeOf(const std::string& p) { return osfs::Stat(p).value.Perm(); }

// Words made only of the characters in the last rows pass through bare. Any other word, the empty
// one included, is wrapped in single quotes. An embedded single quote becomes '\'' (close, escaped
// quote, reopen), so it's turns into 'it'\''s'. Non-ASCII bytes such as those in héllo stay bare.
TEST(ShellCommandTest, Quoting) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{""}, "''"},
      {{"/usr/local/bin/tolvane-quorlin", "token"}, "/usr/local/bin/tolvane-quorlin token"},
      {{"/Users/a b/tolvane-quorlin", "token"}, "'/Users/a b/tolvane-quorlin' token"},
      {{"$HOME/x"}, "'$HOME/x'"},
      {{"it's"}, "'it'\\''s'"},
      {{"a\tb"}, "'a\tb'"},
      {{"~/bin/x"}, "'~/bin/x'"},
      {{"x;rm"}, "'x;rm'"},
      {{"a#b", "c*", "[d]", "{e}", "(f)", "g|h", "i&j", "k<l>", "m!", "n?", "`o`", "p\"q", "r\\s"},
       "'a#b' 'c*' '[d]' '{e}' '(f)' 'g|h' 'i&j' 'k<l>' 'm!' 'n?' '`o`' 'p\"q' 'r\\s'"},
      // Line breaks and other control characters never reach the shell bare.
      {{"/tmp/a\nb"}, "'/tmp/a\nb'"},
      {{"/tmp/a\rb"}, "'/tmp/a\rb'"},
      {{std::string("/tmp/a\x01" "b")}, std::string("'/tmp/a\x01" "b'")},
      {{std::string("/tmp/a\x7f")}, std::string("'/tmp/a\x7f'")},
      {{"plain-word_1.2,=%@+:"}, "plain-word_1.2,=%@+:"},
      {{"héllo"}, "héllo"},
  };
  // Streaming c.want labels the failing row, since some words hold invisible control characters.
  for (const auto& c : cases) EXPECT_EQ(ShellCommand(c.words), c.want) << c.want;
}

// An end-to-end check: a real /bin/sh runs the quoted line, and printf prints each remaining
// argument inside brackets. Any word the shell split, expanded, globbed or dropped would change
// the output.
TEST(ShellCommandTest, TheShellSeesTheSameWords) {
  const std::vector<std::string> words = {"printf", "[%s]",         "",          "a b",       "it's",   "$HOME",
                                          "`id`",   "line\nbreak", "tab\there", "semi;colon", "~user", "*",
                                          "back\\slash", "\"q\"",   "\x01ctl"};
  // words[0] and words[1] are printf and its format. printf repeats the format once per remaining
  // argument, so the empty word still prints [].
  auto [out, err] = proc::Run({"/bin/sh", "-c", ShellCommand(words)});
  ASSERT_FALSE(err) << out.err;
  std::string want;
  // Starting at 2 skips printf and its format. For example, the third word is empty and adds "[]",
  // and "a b" adds "[a b]".
  for (size_t i = 2; i < words.size(); ++i) want += "[" + words[i] + "]";
  EXPECT_EQ(out.out, want);
}

// A command counts as ours when its first word names the program, quoted or not, in any case,
// under any path, Windows backslashes included, or with a -staging suffix. That word must be
// followed by an accepted second word such as token or claude-key, and surrounding blanks are
// ignored. A bare program path, a second word like tokens or status, or another program gives
// false.
TEST(OurCommandTest, Recognition) {
  struct Case {
    std::string cmd;
    bool want;
  } cases[] = {
      {"'/Users/a b/tolvane-quorlin' claude-key", true},
      {"tolvane-quorlin-staging token", true},
      {"C:\\Program Files\\TOLVANE-QUORLIN.EXE token", true},
      {"  /usr/local/bin/tolvane-quorlin token  ", true},
      {"\"/opt/tolvane-quorlin\" token", true},
      {"/usr/local/bin/other token", false},
      {"/usr/local/bin/tolvane-quorlin", false},
      {"/usr/local/bin/tolvane-quorlin tokens", false},
      {"/usr/local/bin/tolvane-quorlin status", false},
      {"token", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ourCommand(c.cmd), c.want) << c.cmd;
}

TEST(StripJSONCTest, Forms) {
  struct Case {
    std::string in;
    std::string want;
    // The expected StrippedJSON::comments for the row. It is true only when a comment was removed;
    // trailing commas alone leave it false.
    bool comments;
  } cases[] = {
      {R"({"a": "http://x//y"})", R"({"a": "http://x//y"})", false},
      {R"({"a": "/* no */"})", R"({"a": "/* no */"})", false},
      {R"({"a": "q\"//"} // c)", R"({"a": "q\"//"} )", true},
      {"{\"a\": 1, // last\n}", "{\"a\": 1 \n}", true},
      {"{\"a\": 1, /* c */\n}", "{\"a\": 1  \n}", true},
      {"{\"a\": [1, 2,\n]}", "{\"a\": [1, 2\n]}", false},
      {"{\"a\": 1,}", "{\"a\": 1}", false},
      {"// only\n{}", "\n{}", true},
      {"{} // no line feed", "{} ", true},
      {"{/* x */\"a\": 1}", "{ \"a\": 1}", true},
      {"{\"a\": 1 /* open", "{\"a\": 1 /* open", true},
      {"{\"a\": \"unterminated", "{\"a\": \"unterminated", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    StrippedJSON got = stripJSONC(c.in);
    EXPECT_EQ(got.data, c.want) << c.in;
    EXPECT_EQ(got.comments, c.comments) << c.in;
  }
}

class FilesTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  std::string path_ = tmp_.Join("tool/settings.json");
  std::string backup_ = path_ + ".tolvane-backup";
};

// The first write over a non-blank file copies the old content to backup_ with mode 0600, even
// though the file was 0644. The file itself keeps 0644 rather than taking the 0600 passed in. The
// second write leaves the backup untouched, so the backup keeps the content from before the first
// rewrite.
TEST_F(FilesTest, BackupMadeOnceAndPrivate) {
  testsupport::WriteFile(path_, "{\"mine\": 1}\n", 0644);
  ASSERT_FALSE(writeAtomic(path_, "second\n", 0600));
  EXPECT_EQ(testsupport::ReadFile(backup_), "{\"mine\": 1}\n");
  EXPECT_EQ(modeOf(backup_), 0600u);
  EXPECT_EQ(modeOf(path_), 0644u);  // the file keeps its mode
  ASSERT_FALSE(writeAtomic(path_, "third\n", 0600));
  EXPECT_EQ(testsupport::ReadFile(backup_), "{\"mine\": 1}\n");  // never refreshed
  EXPECT_EQ(testsupport::ReadFile(path_), "third\n");
}

// With no file before, the 0600 passed in is used, and the parent folder that has to be created
// gets 0700.
TEST_F(FilesTest, NewFileAndFolderModes) {
  ASSERT_FALSE(writeAtomic(path_, "{}\n", 0600));
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_EQ(modeOf(osfs::Dir(path_)), 0700u);
  EXPECT_FALSE(testsupport::Exists(backup_));  // nothing to keep
}

// Content of only blanks and line breaks counts as blank, and a blank file gets no backup.
TEST_F(FilesTest, BlankFileGetsNoBackup) {
  testsupport::WriteFile(path_, " \n\t", 0600);
  ASSERT_FALSE(writeAtomic(path_, "{}\n", 0600));
  EXPECT_FALSE(testsupport::Exists(backup_));
}

// Unlike writeAtomic, the private writer forces 0600 on an existing 0644 file and on its backup.
TEST_F(FilesTest, PrivateWriterForcesMode) {
  testsupport::WriteFile(path_, "old", 0644);
  ASSERT_FALSE(writeAtomicPrivate(path_, "secret", 0600));
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_EQ(modeOf(backup_), 0600u);
}

// The program's own state files: never a copy, and one an earlier release
// froze goes with the next successful write (a failed one leaves it).
TEST_F(FilesTest, OwnStateKeepsNoCopy) {
  // The content of a backup supposedly left behind by an earlier release, which a successful write
  // must remove.
  const std::string frozen = "{\"key\": \"sk_old\"}\n";
  struct Case {
    std::string name;
    bool staleCopy;
    bool failing;  // a folder with something in it stands at the path
  } cases[] = {
      {"rewritten twice", false, false},
      {"a frozen copy left", true, false},
      {"the write fails", true, true},
  };
  // Each case starts from an empty temporary folder, because every iteration ends by removing
  // tool/.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.staleCopy) testsupport::WriteFile(backup_, frozen, 0600);
    // Writing path_/inside turns path_ into a non-empty folder, so the writes to path_ cannot
    // replace it.
    if (tc.failing) testsupport::WriteFile(path_ + "/inside", "x", 0600);
    errs::Error first = writeOwnState(path_, "{\"key\": \"sk_one\"}\n", 0600, atomicfile::WriteMode);
    errs::Error second = writeOwnState(path_, "{}\n", 0600, atomicfile::WriteMode);
    // In the normal cases both writes succeed. In the failing case at least one returns an error.
    EXPECT_EQ(!first && !second, !tc.failing);
    if (tc.failing) {
      // A failed write must leave the frozen copy in place.
      EXPECT_EQ(testsupport::ReadFile(backup_), frozen);
    } else {
      EXPECT_EQ(testsupport::ReadFile(path_), "{}\n");
      EXPECT_EQ(modeOf(path_), 0600u);
      // After a successful write no backup remains, whether or not a frozen copy existed before.
      EXPECT_FALSE(testsupport::Exists(backup_));
    }
    // Removing tool/ resets the folder, so the next case's setup starts from nothing.
    ASSERT_FALSE(osfs::RemoveAll(osfs::Dir(path_)));
  }
}

// A regular file stands where the parent folder must go, so the folder cannot be created. The
// failure must come back as a non-empty errs::Error.
TEST_F(FilesTest, WriteErrorReturned) {
  testsupport::WriteFile(tmp_.Join("tool"), "a file where the folder should be", 0600);
  EXPECT_TRUE(writeAtomic(path_, "{}\n", 0600));
}

// The note appears only when three things hold: the file's content is blank, reading the file did
// not fail with not-exist, and a non-blank backup exists. The note names both files by base name,
// not by their full temporary paths.
TEST_F(FilesTest, EmptyFileNote) {
  const std::string want =
      "settings.json is empty; restore it from settings.json.tolvane-backup (or delete both), then run setup again";
  EXPECT_EQ(emptyFileNote(path_, "", {}), "");  // no backup
  testsupport::WriteFile(backup_, "  \n", 0600);
  EXPECT_EQ(emptyFileNote(path_, "", {}), "");  // blank backup
  testsupport::WriteFile(backup_, "{\"a\": 1}", 0600);
  EXPECT_EQ(emptyFileNote(path_, " \n", {}), want);
  EXPECT_EQ(emptyFileNote(path_, "{}", {}), "");                              // not blank
  EXPECT_EQ(emptyFileNote(path_, "", osfs::ErrNotExist), "");                  // missing file
}

TEST(JSONDocTest, RewriteForm) {
  auto [doc, err] = parseJSONDoc(R"({"z": 1.50, "big": 123456789012345678901234567890, "a": {"y": "<&>", "b": [1e3, -0]}})");
  ASSERT_FALSE(err);
  auto [text, eerr] = encodeJSONDoc(doc, true);
  ASSERT_FALSE(eerr);
  EXPECT_EQ(text, R"({
  "a": {
    "b": [
      1e3,
      -0
    ],
    "y": "\u003c\u0026\u003e"
  },
  "big": 123456789012345678901234567890,
  "z": 1.50
}
)");
  EXPECT_EQ(encodeJSONDoc(doc["a"], false).value, "{\n  \"b\": [\n    1e3,\n    -0\n  ],\n  \"y\": \"<&>\"\n}\n");
  // An empty object encodes as {} with no inner line break.
  EXPECT_EQ(encodeJSONDoc(nlohmann::json::object(), true).value, "{}\n");
}

// Blank text parses to an empty object rather than failing, and null and arrays parse as
// themselves. An unclosed object or a second value after the first is an error.
TEST(JSONDocTest, BlankIsEmptyObjectAndOtherValuesParse) {
  EXPECT_EQ(parseJSONDoc(" \n").value, nlohmann::json::object());
  EXPECT_TRUE(parseJSONDoc("null").value.is_null());
  EXPECT_TRUE(parseJSONDoc("[1]").value.is_array());
  EXPECT_TRUE(parseJSONDoc("{").err);
  EXPECT_TRUE(parseJSONDoc("{} {}").err);
}

// Documents are compared as parsed values, so reordered keys and different spacing count as
// unchanged and the file is left byte for byte. Only a real change rewrites the file, in the
// two-space form, and the rewrite keeps the file's 0644 instead of the 0600 passed in.
TEST_F(FilesTest, RewriteOnlyWhenChanged) {
  testsupport::WriteFile(path_, "{\"n\":1.0,  \"s\":\"x\"}", 0644);
  auto before = parseJSONDoc(testsupport::ReadFile(path_)).value;
  auto same = parseJSONDoc("{\"s\": \"x\", \"n\": 1.0}").value;
  auto [wrote, err] = rewriteJSON(path_, before, same, 0600, atomicfile::Write);
  ASSERT_FALSE(err);
  EXPECT_FALSE(wrote);
  EXPECT_EQ(testsupport::ReadFile(path_), "{\"n\":1.0,  \"s\":\"x\"}");  // formatting kept
  auto changed = before;
  changed["t"] = true;
  auto [wrote2, err2] = rewriteJSON(path_, before, changed, 0600, atomicfile::Write);
  ASSERT_FALSE(err2);
  EXPECT_TRUE(wrote2);
  EXPECT_EQ(testsupport::ReadFile(path_), "{\n  \"n\": 1.0,\n  \"s\": \"x\",\n  \"t\": true\n}\n");
  EXPECT_EQ(modeOf(path_), 0644u);
}

TEST(JSONDocTest, RewriteRefusal) {
  auto tail = [](const char* what, const char* where) {
    return format::Sprintf("f.json has %s at %s; a rewrite would change it, so nothing was changed: fix it and run setup again",
                           what, where);
  };
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"a": "\ud83d\ude00", "b": {"a": 1}, "c": [{"a": 1}, {"a": 1}], "d": "a", "e": "a"})", ""},
      {R"({"k\"": 1, "k\\": 2, "x": "é"})", ""},
      {R"({"a": "\ud800"})", tail("a lone surrogate \\ud800", "line 1, column 8")},
      {R"({"a": "x\uDC00"})", tail("a lone surrogate \\udc00", "line 1, column 9")},
      {R"({"a": "\ud800\u0041"})", tail("a lone surrogate \\ud800", "line 1, column 8")},
      {"{\n\"a\": \"\xc3\x28\"}", tail("bytes that are not UTF-8", "line 2, column 7")},
      {"{\"a\": \"\xed\xa0\x80\"}", tail("bytes that are not UTF-8", "line 1, column 8")},
      {R"({"a": 1, "b": {"c": 1, "c": 2}})", tail("the key \"c\" twice in one object", "line 1, column 24")},
      {R"({"a": 1, "\u0061": 2})", tail("the key \"\\u0061\" twice in one object", "line 1, column 10")},
      {R"([{"a": [], "a": {}}])", tail("the key \"a\" twice in one object", "line 1, column 12")},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonRewriteRefusal("f.json", c.text), c.want) << c.text;
}

TEST_F(FilesTest, FolderOfAnotherUserNamedWithTheFix) {
  // A folder left by a sudo run refuses the person's temporary file.
  testsupport::MakeDirs(osfs::Dir(path_));
  // 0755 gives write permission only to the folder's owner.
  ASSERT_EQ(::chmod(osfs::Dir(path_).c_str(), 0755), 0);
  // This poses as a different, non-root user named ann, so the folder reads as someone else's.
  // When the test itself runs as root, 501 is used, because folderWritable lets euid 0 write
  // anywhere.
  platform::ScopedOverrides person({.euid = geteuid() == 0 ? 501 : static_cast<int>(geteuid()) + 1, .user = "ann"});
  // The injected writer fails with EACCES on the temporary file, as a foreign folder would.
  // writeWithBackup must turn that failure into the ownership message, with a chown that names the
  // overridden user and the quoted folder.
  auto denied = [](const std::string& p, std::string_view, mode_t) {
    return osfs::FromErrno("open", osfs::Dir(p) + "/.settings.json.1.tmp", EACCES);
  };
  EXPECT_EQ(writeWithBackup(path_, "{}", 0600, denied).Text(),
            osfs::Dir(path_) + " belongs to another user, likely from an earlier sudo run; fix it with: sudo chown -R ann \"" +
                osfs::Dir(path_) + "\"");
}

}  // namespace
}  // namespace toolfiles

/*
 * Tests the terminal session's plain helpers: which typed lines count as leaving, how long lists
 * and long lines are shortened, the terminal check on a non-terminal descriptor, and the
 * per-folder remembered conversations in a temporary home. The last test also runs eight threads
 * that write at once and reads back the JSON file they leave behind.
 */
#include "internal/terminal/claude.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "internal/osfs/osfs.h"
#include "internal/testsupport/testsupport.h"

namespace terminal {
namespace {

TEST(ClaudeWords, ExitWords) {
  // The line is trimmed and lowercased before it is compared, so padding and case pass, but any
  // extra word or character fails and an empty line is never an exit word.
  for (const char* yes : {"exit", "QUIT", "  :q  ", "/Exit", "/quit"}) EXPECT_TRUE(isExit(yes)) << yes;
  for (const char* no : {"/exit now", "exit!", "q", ":wq", ""}) EXPECT_FALSE(isExit(no)) << no;
}

TEST(ClaudeWords, FirstN) {
  std::vector<std::string> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back("t" + std::to_string(i));
  auto got = firstN(thirty, 25);
  // Thirty items with n = 25 keep 25 and add one "and 5 more" line, giving 26; a list no longer
  // than n comes back unchanged.
  ASSERT_EQ(got.size(), 26u);
  EXPECT_EQ(got[24], "t24");
  EXPECT_EQ(got[25], "and 5 more");
  EXPECT_EQ(firstN({"a", "b"}, 2), (std::vector<std::string>{"a", "b"}));
}

TEST(ClaudeWords, OneLine) {
  EXPECT_EQ(oneLine("  First line  \nsecond"), "First line");
  EXPECT_EQ(oneLine(std::string(80, 'a')), std::string(80, 'a'));
  // 81 bytes exceed the 80-byte limit, so 77 bytes are kept and "..." brings the line back to 80.
  EXPECT_EQ(oneLine(std::string(81, 'a')), std::string(77, 'a') + "...");
  // A cut inside a character moves back to its start.
  std::string text = std::string(76, 'a') + "é" + std::string(10, 'b');
  EXPECT_EQ(oneLine(text), std::string(76, 'a') + "...");
  std::string euro = std::string(75, 'a') + "€" + std::string(10, 'b');  // € is 3 bytes: 75..77
  EXPECT_EQ(oneLine(euro), std::string(75, 'a') + "...");
}

TEST(ClaudeTerminal, NullDeviceIsNoTerminal) {
  int fd = open("/dev/null", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(isTerminal(fd));
  close(fd);
  EXPECT_FALSE(isTerminal(-1));
}

TEST(ClaudeLast, RememberedPerFolderAndConcurrentWritersKeepAll) {
  testsupport::TempHome home;
  EXPECT_TRUE(readLast().empty());
  const auto at = timeutil::FromUnix(1800000000, 500);
  ASSERT_FALSE(rememberLast("/work/a", "c-1", at));
  // A second write for the same folder replaces the first, so one entry remains and it holds c-2.
  ASSERT_FALSE(rememberLast("/work/a", "c-2", at));
  auto all = readLast();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all["/work/a"].ConversationID, "c-2");
  EXPECT_EQ(all["/work/a"].At.sec, 1800000000);

  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([i, at] {
      for (int j = 0; j < 5; ++j) {
        EXPECT_FALSE(rememberLast("/w/" + std::to_string(i) + "/" + std::to_string(j), "c", at));
      }
    });
  }
  for (auto& w : writers) w.join();
  // One earlier entry plus 8 threads writing 5 folders each makes 41; a lost concurrent write
  // would leave fewer.
  EXPECT_EQ(readLast().size(), 41u);

  auto [dir, err] = store::Dir();
  ASSERT_FALSE(err);
  std::string text = testsupport::ReadFile(osfs::Join(dir, "cloud-sessions.json"));
  // The file is indented JSON keyed by folder, with conversation_id and at fields and the time's
  // nanoseconds kept.
  EXPECT_NE(text.find("{\n  \"/w/0/0\": {\n    \"conversation_id\": \"c\",\n    \"at\": \"2027-01-15T08:00:00.0000005Z\""),
            std::string::npos)
      << text.substr(0, 200);
  // An unreadable file reads as empty.
  testsupport::WriteFile(osfs::Join(dir, "cloud-sessions.json"), "{oops", 0600);
  EXPECT_TRUE(readLast().empty());
}

}  // namespace
}  // namespace terminal

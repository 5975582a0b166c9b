/*
 * Checks the event parser on input split at arbitrary points, then the line splitter's length
 * limit at its exact boundaries.
 */
#include "internal/mcpbridge/events.h"

#include <gtest/gtest.h>

#include <vector>

namespace mcpbridge {
namespace {

struct Seen {
  std::string id, data;
  long long retry;
  bool operator==(const Seen&) const = default;
};

// Collects every event. The receiver answers false once stop_after events were seen (-1 never
// stops), and Finish still runs after that.
std::vector<Seen> Events(const std::vector<std::string>& pieces, int stop_after = -1) {
  std::vector<Seen> out;
  EventReader r([&](const std::string& id, const std::string& data, std::chrono::milliseconds retry) {
    out.push_back({id, data, retry.count()});
    return static_cast<int>(out.size()) != stop_after;
  });
  for (const auto& p : pieces) {
    if (!r.Feed(p)) break;
  }
  r.Finish();
  return out;
}

TEST(EventReader, ParsesFieldsAcrossPieces) {
  // Field names and data are cut across pieces, CR LF is accepted, comments are skipped, and a
  // retry-only event is dropped.
  auto got = Events({"id: 1\ndata: {\"a\"", ":1}\n\n: comment\nda", "ta:x\ndata: y\r\nretry: 250\n\n",
                     "retry: 9\n\nid: 3\n\ndata: last"});
  std::vector<Seen> want = {{"1", "{\"a\":1}", 0}, {"", "x\ny", 250}, {"3", "", 0}, {"", "last", 0}};
  EXPECT_EQ(got, want);
}

TEST(EventReader, DropsIDsThatCannotBeSentBack) {
  // The id "bad" gets a NUL byte joined across pieces, and "d" gets a DEL byte, so both ids are
  // dropped.
  auto got = Events({"id: ok\ndata: a\n\nid: bad", std::string("\0", 1), "x\ndata: b\n\nid: d\x7f\ndata: c\n\n"});
  std::vector<Seen> want = {{"ok", "a", 0}, {"", "b", 0}, {"", "c", 0}};
  EXPECT_EQ(got, want);
}

TEST(EventReader, StopsWhenAskedAndAtAnOverlongLine) {
  EXPECT_EQ(Events({"data: 1\n\ndata: 2\n\n"}, 1).size(), 1u);
  std::string huge = "data: " + std::string(kMaxLine, 'x') + "\n\ndata: after\n\n";
  auto got = Events({huge});
  ASSERT_EQ(got.size(), 1u);
  // The cut line keeps kKeptOfLong bytes; without "data: " that leaves 4090 bytes of data, and
  // "after" is never read.
  EXPECT_EQ(got[0].data.size(), kKeptOfLong - 6);
}

TEST(LineSplitter, KeepsThirtyTwoMebibytesAndCutsOneByteMore) {
  std::vector<std::pair<size_t, bool>> lines;
  LineSplitter s;
  auto r = [&](std::string&& l, bool too_long) {
    lines.push_back({l.size(), too_long});
    return true;
  };
  std::string exact(kMaxLine, 'a');
  // kMaxLine bytes plus "\r" fit within the one spare byte. The next line, one byte longer with no
  // carriage return, is cut.
  s.Feed(exact + "\r\n", r);
  s.Feed(std::string(kMaxLine + 1, 'b') + "\n", r);
  s.Feed("x", r);
  // "x" plus kMaxLine bytes make one line of kMaxLine+1 from two pieces, which is cut when its
  // line feed arrives.
  s.Feed(std::string(kMaxLine, 'c'), r);
  s.Feed("\ntail", r);
  s.Finish(r);
  std::vector<std::pair<size_t, bool>> want = {
      {kMaxLine, false}, {kKeptOfLong, true}, {kKeptOfLong, true}, {4, false}};
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace mcpbridge

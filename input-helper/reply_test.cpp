/*
 * Checks that EncodeLine writes compact single lines, prints whole doubles without a fraction, and
 * turns unencodable replies into the fallback line, and that Output keeps lines from concurrent
 * writers whole and reports failure once the reading end is closed.
 */
#include "input-helper/reply.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

namespace input {
namespace {

TEST(EncodeLine, CompactOneLine) {
  Reply r = Ok();
  r["text"] = "a\nb";
  r["list"] = Reply::array({1, 2.5});
  // The line feed inside the text is escaped, so the only raw line feed is the one ending the
  // line.
  EXPECT_EQ(EncodeLine(r), "{\"ok\":true,\"text\":\"a\\nb\",\"list\":[1,2.5]}\n");
  EXPECT_EQ(EncodeLine(Fail("unknown op")), "{\"ok\":false,\"error\":\"unknown op\"}\n");
}

TEST(EncodeLine, WholeDoublesWithoutFraction) {
  Reply r = Ok();
  r["x"] = 960.0;
  r["y"] = -0.5;
  // 1e20 lies above the limit for turning whole doubles into integers, so it stays a double and
  // prints in exponent form.
  r["w"] = 1e20;
  r["list"] = {2.0, 3.25};
  EXPECT_EQ(EncodeLine(r), "{\"ok\":true,\"x\":960,\"y\":-0.5,\"w\":1e+20,\"list\":[2,3.25]}\n");
}

TEST(EncodeLine, UnencodableRepliesBecomeTheFallback) {
  Reply nan = Ok();
  nan["x"] = std::nan("");
  Reply inf = Ok();
  // The infinity sits inside an object inside an array, so this checks that the number check walks
  // nested values.
  inf["nested"] = Reply::array({Reply::object({{"y", std::numeric_limits<double>::infinity()}})});
  Reply badText = Ok();
  // A lone 0xff byte is not valid UTF-8, so the strict dump throws and the catch gives the
  // fallback.
  badText["name"] = std::string("a\xff");
  for (const Reply& r : {nan, inf, badText}) EXPECT_EQ(EncodeLine(r), "{\"ok\":false}\n");
}

// Several threads write long lines at once (longer than a pipe takes in one
// piece); the reader must see every line whole.
TEST(Output, ConcurrentLinesStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  // The reader drains the pipe while the writers run, so writes never block on a full pipe; it
  // stops at end of file once the write end is closed.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  Output out(fds[1]);
  std::vector<std::thread> writers;
  std::set<std::string> sent;
  for (int t = 0; t < 4; t++) {
    Reply r = Ok();
    // Each thread's filler differs in letter and length, about 100 KB, so every line is distinct
    // and longer than a pipe takes at once.
    r["filler"] = std::string(100000 + t, static_cast<char>('a' + t));
    sent.insert(EncodeLine(r));
    // The reply is captured by value because the loop's r goes out of scope before the thread
    // runs.
    writers.emplace_back([&out, r] {
      for (int i = 0; i < 20; i++) EXPECT_TRUE(out.write(r));
    });
  }
  for (auto& w : writers) w.join();
  close(fds[1]);
  reader.join();
  close(fds[0]);
  size_t lines = 0;
  size_t start = 0;
  while (start < got.size()) {
    size_t lf = got.find('\n', start);
    ASSERT_NE(lf, std::string::npos);
    // Each piece up to a line feed must be exactly one of the four sent lines; a line cut by
    // another writer would match none.
    EXPECT_EQ(sent.count(got.substr(start, lf - start + 1)), 1u);
    lines++;
    start = lf + 1;
  }
  // Four threads times twenty writes each.
  EXPECT_EQ(lines, 80u);
}

TEST(Output, FailsOnceTheReaderIsGone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // With SIGPIPE ignored, writing to a pipe without a reader fails with an error instead of ending
  // the process; the second write is false because the failure stays recorded.
  auto old = signal(SIGPIPE, SIG_IGN);
  Output out(fds[1]);
  EXPECT_FALSE(out.write(Ok()));
  EXPECT_FALSE(out.write(Ok()));
  signal(SIGPIPE, old);
  close(fds[1]);
}

}  // namespace
}  // namespace input

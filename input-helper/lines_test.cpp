#include "input-helper/lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace input {
namespace {

struct Line {
  std::string text;
  bool tooLong;
  bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Line& l) { return o << (l.tooLong ? "<too long>" : l.text); }

// Feeds the input through a pipe from another thread, as a caller would.
std::vector<Line> readAll(const std::string& input, size_t cap = kMaxLine) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = write(fds[1], input.data() + done, std::min<size_t>(input.size() - done, 7000));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fds[1]);
  });
  LineReader r(fds[0], cap);
  std::vector<Line> out;
  std::string line;
  bool tooLong;
  while (r.next(line, tooLong)) out.push_back({line, tooLong});
  writer.join();
  close(fds[0]);
  return out;
}

TEST(LineReader, SplitsLines) {
  struct Case {
    std::string input;
    std::vector<Line> want;
  } cases[] = {
      {"", {}},
      {"\n", {{"", false}}},
      {"a\nb\n", {{"a", false}, {"b", false}}},
      {"a\r\nb", {{"a", false}, {"b", false}}},
      {"a\r\r\n", {{"a\r", false}}},
      {"\r\n\n", {{"", false}, {"", false}}},
      {"last\r", {{"last\r", false}}},
      {"x\ry\n", {{"x\ry", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(readAll(c.input), c.want) << c.input;
}

TEST(LineReader, LongLinesAcrossReads) {
  std::string big(300000, 'a');
  auto got = readAll(big + "\n" + big);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, big);
  EXPECT_EQ(got[1].text, big);
}

TEST(LineReader, LineOverTheCapIsMarkedAndTheNextLineIsWhole) {
  auto got = readAll(std::string(10, 'x') + "\n" + std::string(10, 'y') + "\r\n" + std::string(11, 'z') +
                         "\nok\n" + std::string(50000, 'w'),
                     10);
  std::vector<Line> want = {{std::string(10, 'x'), false},
                            {std::string(10, 'y'), false},
                            {"", true},
                            {"ok", false},
                            {"", true}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace input

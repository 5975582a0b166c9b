/*
 * Tests osfs::Input against a pipe it reads from and against fixed text. The Pipe helper owns both
 * ends of the pipe. A second thread writes late or cancels late, so each read has to wait for
 * data, for the end of input or for its context to finish. The tests cover reading lines, reading
 * the rest, line and total limits, cancellation and deadlines, and the istream view.
 */
#include "internal/osfs/input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace osfs {
namespace {

using namespace std::chrono_literals;

// Owns both ends of a pipe. CloseWrite gives the reader end-of-input early and sets w to -1, so
// the destructor does not close that end a second time.
class Pipe {
 public:
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    r = p[0];
    w = p[1];
  }
  ~Pipe() {
    ::close(r);
    CloseWrite();
  }
  void Write(std::string_view s) { ASSERT_EQ(::write(w, s.data(), s.size()), (ssize_t)s.size()); }
  void CloseWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  int r = -1, w = -1;
};

TEST(InputTest, LinesFromADescriptorAndFromText) {
  auto bg = ctx::Context::Background();
  Pipe p;
  Input in(p.r);
  // "two" is split across two writes 20ms apart, so ReadLine has to keep the partial "tw" and wait
  // for the rest. "last" has no newline and still comes back as a line once the write end is
  // closed.
  p.Write("one\ntw");
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    p.Write("o\n\nlast");
    p.CloseWrite();
  });
  std::vector<std::string> got;
  for (;;) {
    auto [line, err] = in.ReadLine(bg);
    ASSERT_FALSE(err) << err.Text();
    // A missing line with no error marks the end of input.
    if (!line) break;
    got.push_back(*line);
  }
  writer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "last"}));

  // After one line, ReadAll returns the remainder "b" without a newline, and then ReadLine has
  // nothing left to give.
  auto text = Input::FromText("a\nb");
  EXPECT_EQ(*text->ReadLine(bg).value, "a");
  EXPECT_EQ(text->ReadAll(bg).value, "b");
  EXPECT_FALSE(text->ReadLine(bg).value.has_value());
}

// A read waiting on a silent input (the writer keeps it open) ends with the
// context's error as soon as the context is cancelled.
TEST(InputTest, CancellationEndsAWaitingRead) {
  Pipe p;
  Input in(p.r);
  auto [c, cancel] = ctx::Context::Background().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto [line, err] = in.ReadLine(c);
  canceller.join();
  EXPECT_TRUE(err.Is(ctx::Canceled)) << err.Text();
  // The input stays usable with another context.
  p.Write("later\n");
  EXPECT_EQ(*in.ReadLine(ctx::Context::Background()).value, "later");

  // Nothing is written, so the 10-byte Read can only end when the 30ms deadline passes.
  auto [d, cancel2] = ctx::Context::Background().WithTimeout(30ms);
  EXPECT_TRUE(in.Read(d, 10).err.Is(ctx::DeadlineExceeded));
  auto [e, cancel3] = ctx::Context::Background().WithCancel();
  // The stream is tied to context e: cancelling e makes getline fail instead of blocking on the
  // silent pipe.
  std::istream& s = in.Stream(e);
  std::thread canceller2([cancel3 = cancel3] {
    std::this_thread::sleep_for(30ms);
    cancel3();
  });
  std::string word;
  EXPECT_FALSE(std::getline(s, word));
  canceller2.join();
  EXPECT_TRUE(e.Done());
}

TEST(InputTest, LimitsAndStream) {
  auto bg = ctx::Context::Background();
  // Six bytes against a limit of 5 fail whether or not a newline follows, while "abcde\n" fits, so
  // the limit counts the line without its newline.
  EXPECT_TRUE(Input::FromText("abcdef\n")->ReadLine(bg, 5).err.Is(ErrLineTooLong));
  EXPECT_TRUE(Input::FromText("abcdef")->ReadLine(bg, 5).err.Is(ErrLineTooLong));
  EXPECT_EQ(*Input::FromText("abcde\n")->ReadLine(bg, 5).value, "abcde");
  EXPECT_TRUE(Input::FromText("abcdef")->ReadAll(bg, 5).err);
  EXPECT_EQ(Input::FromText("abcde")->ReadAll(bg, 5).value, "abcde");

  Pipe p;
  Input in(p.r);
  // The last part "z" has no newline but getline still returns it; the third getline then fails at
  // end of input.
  p.Write("x y\nz");
  p.CloseWrite();
  std::istream& s = in.Stream(bg);
  std::string a, b;
  ASSERT_TRUE(std::getline(s, a));
  ASSERT_TRUE(std::getline(s, b));
  EXPECT_EQ(a, "x y");
  EXPECT_EQ(b, "z");
  EXPECT_FALSE(std::getline(s, a));
}

}  // namespace
}  // namespace osfs

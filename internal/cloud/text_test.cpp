/*
 * Tests for the text helpers: the order and misses of str's paths, which message explain picks for
 * each kind of error, and how Printable replaces terminal controls.
 */
#include "internal/cloud/text.h"

#include <gtest/gtest.h>

#include "internal/cloud/cloud.h"
#include "internal/store/store.h"

namespace cloud {
namespace {

TEST(CloudStr, PathsInOrder) {
  const std::string data =
      R"({"message":"  ","text":"hi ","questions":[{"question":"Why?"}],"reasoning":{"title":"Read a.txt"},"n":5})";
  // The first path that hits wins, even when a later one would hit too.
  EXPECT_EQ(str(data, {"questions.0.question", "message"}), "Why?");
  EXPECT_EQ(str(data, {"message", "text"}), "hi ");  // blank skipped, untrimmed kept
  EXPECT_EQ(str(data, {"reasoning.title"}), "Read a.txt");
  // Each of these misses: an index past the end, a non-numeric index, a negative one, a number
  // instead of a string, and an absent key.
  EXPECT_EQ(str(data, {"questions.1.question", "questions.x", "questions.-1", "n", "missing"}), "");
  EXPECT_EQ(str(R"({"questions":[]})", {"questions.0.question"}), "");
  // A list at the root is refused before any path is tried.
  EXPECT_EQ(str(R"(["a"])", {"0"}), "");
  EXPECT_EQ(str("not json", {"a"}), "");
  // The dotted path walks into the nested object; the literal key holding a dot is never matched.
  EXPECT_EQ(str(R"({"a.b":"x","a":{"b":"y"}})", {"a.b"}), "y");
}

TEST(CloudExplain, InOrder) {
  EXPECT_EQ(explain(errs::Errorf("load: %w", store::ErrNotSignedIn), "https://gw"),
            "This computer is not signed in to tolvane. Run tolvane-quorlin login first.");
  // A refusal shows only its message, without its status code.
  EXPECT_EQ(explain(Refused{.Status = 503, .Message = "Busy."}.Err(), "https://gw"), "Busy.");
  const std::string reach =
      "Can't reach https://gw. Check your connection; a turn that already started keeps running in the cloud.";
  // Any error wrapping ErrNetwork, whatever its text, gets the reach message naming the address.
  EXPECT_EQ(explain(errs::Error::Wrapping("Get \"x\": EOF", {ErrNetwork}), "https://gw"), reach);
  EXPECT_EQ(explain(errs::Errorf("follow: %w", httpc::ErrUnexpectedEOF), "https://gw"), reach);
  EXPECT_EQ(explain(errs::Error::New("something else"), "https://gw"), "something else");
  // A failure of the exchange marked by the HTTP client, with no address to name.
  EXPECT_EQ(explain(errs::Errorf("could not get your organization's settings: %w",
                                 errs::Error::Wrapping("Get \"x\": connection refused", {httpc::ErrNoAnswer})),
                    ""),
            "Can't reach your organization's gateway. Check your connection; a turn that already started keeps "
            "running in the cloud.");
  // A transfer cut off says so itself, even when the network was the cause.
  EXPECT_EQ(explain(errs::Error::Wrapping("the download was cut off at x", {ErrNetwork, ErrCutOff}), "https://gw"),
            "the download was cut off at x");
}

TEST(CloudPrintable, ControlsBecomeReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(Printable("plain\ttext\nü ✓"), "plain\ttext\nü ✓");
  // An escape sequence that would set the window title loses both its ESC and its BEL byte.
  EXPECT_EQ(Printable("a\x1b]0;title\x07" "b"), "a" + r + "]0;title" + r + "b");
  EXPECT_EQ(Printable("a\rb\x7f" "c"), "a" + r + "b" + r + "c");
  // The two-byte UTF-8 form of a C1 control becomes one replacement, not two.
  EXPECT_EQ(Printable("\xC2\x9B" "31m"), r + "31m");  // C1 CSI
  EXPECT_EQ(Printable("\x9B" "31m"), r + "31m");      // a lone byte that is not UTF-8
  // The explicit length keeps the NUL inside the string, where it is replaced.
  EXPECT_EQ(Printable(std::string("a\0b", 3)), "a" + r + "b");
}

}  // namespace
}  // namespace cloud

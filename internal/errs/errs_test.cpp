/*
 * Tests for the errs error type. An empty Error means success. Errorf builds text and wraps each
 * error given to %w, so Is and As can find it through any number of layers. Join combines the
 * non-empty errors it is given, and Result carries either a value or an error. Is compares
 * identity, not text, so two kSentinel errors with equal text stay distinct. The constants below
 * are placed in a deliberate file order to test that a sentinel can be copied by static
 * initializers that come before it.
 */
#include "internal/errs/errs.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace errs {
namespace {

const Error kFixed{kSentinel, "not signed in; run login"};

// A table filled while the program starts, before the sentinel below in the
// order of this file: the sentinel must already be there.
extern const Error kLater;
// Both elements copy kLater before its definition line below in file order.
// SentinelsAreReadyBeforeStartUpCode expects these copies to keep its text and identity.
const std::vector<Error> kEarlyTable = {kLater, Errorf("early: %w", kLater)};
const Error kLater{kSentinel, "declared later"};
// kSameText has the same text as kLater, so tests can show that Is compares identity, not text.
const Error kSameText{kSentinel, "declared later"};

TEST(ErrsTest, EmptyMeansSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Text(), "");
}

TEST(ErrsTest, WrapKeepsIdentityThroughLayers) {
  Error inner = Errorf("read session: %w", kFixed);
  Error outer = Errorf("status: %w", inner);
  // The texts concatenate through each %w layer: "status: " + "read session: " + the sentinel
  // text.
  EXPECT_EQ(outer.Text(), "status: read session: not signed in; run login");
  EXPECT_TRUE(outer.Is(kFixed));
  // Is also matches an intermediate layer, not only the innermost sentinel.
  EXPECT_TRUE(outer.Is(inner));
  // Same text, other identity.
  EXPECT_FALSE(outer.Is(Error::New("not signed in; run login")));
  // %v prints the text but does not wrap.
  EXPECT_FALSE(Errorf("x: %v", kFixed).Is(kFixed));
}

TEST(ErrsTest, ErrorfFormatsMixedArguments) {
  // Each verb takes one argument. %s inserts "Key" unchanged, %q quotes it and escapes the
  // newline, %d prints 3, and %w prints the sentinel text while also wrapping it.
  Error e = Errorf("%s is %q; set report or block (%d, %w)", "Key", "on\n", 3, kFixed);
  EXPECT_EQ(e.Text(), "Key is \"on\\n\"; set report or block (3, not signed in; run login)");
  EXPECT_TRUE(e.Is(kFixed));
}

TEST(ErrsTest, JoinSkipsEmptyAndKeepsBoth) {
  Error a = Error::New("a");
  Error b = Error::New("b");
  // Joining only empty errors gives an empty error, which converts to false.
  EXPECT_FALSE(Join({Error(), Error()}));
  // The empty middle element is dropped, so the separator appears only once between "a" and "b".
  Error j = Join({a, Error(), b}, "; ");
  EXPECT_EQ(j.Text(), "a; b");
  EXPECT_TRUE(j.Is(a));
  EXPECT_TRUE(j.Is(b));
}

TEST(ErrsTest, ResultDecomposes) {
  auto f = [](bool fail) -> Result<int> {
    // Returning only an error leaves the value default-constructed, which is why v2 is 0 below.
    if (fail) return kFixed;
    return 7;
  };
  // Result can be split with a structured binding into value and error.
  auto [v, err] = f(false);
  EXPECT_EQ(v, 7);
  EXPECT_FALSE(err);
  auto [v2, err2] = f(true);
  EXPECT_EQ(v2, 0);
  EXPECT_TRUE(err2.Is(kFixed));
}

TEST(ErrsTest, SentinelsAreReadyBeforeStartUpCode) {
  ASSERT_TRUE(kEarlyTable[0]);
  EXPECT_EQ(kEarlyTable[0].Text(), "declared later");
  EXPECT_TRUE(kEarlyTable[0].Is(kLater));
  EXPECT_TRUE(kEarlyTable[1].Is(kLater));
  EXPECT_EQ(kEarlyTable[1].Text(), "early: declared later");
  // Same text, other sentinel.
  EXPECT_FALSE(kEarlyTable[0].Is(kSameText));
  // A copy and then a move must both keep the sentinel's identity: the result still compares equal
  // to kLater and Is matches it.
  Error copy = kLater;
  Error moved = std::move(copy);
  EXPECT_TRUE(moved == kLater);
  EXPECT_TRUE(moved.Is(kLater));
}

TEST(ErrsTest, IsNeverMatchesThroughAnEmptyError) {
  // An empty error matches nothing, not even another empty error, on either side of Is and through
  // Errorf, Join or the free function Is.
  EXPECT_FALSE(Error().Is(Error()));
  EXPECT_FALSE(kFixed.Is(Error()));
  EXPECT_FALSE(Error().Is(kFixed));
  EXPECT_FALSE(Errorf("x: %v", Error()).Is(Error()));
  Error joined = Join({Error(), kFixed});
  EXPECT_FALSE(joined.Is(Error()));
  EXPECT_TRUE(joined.Is(kFixed));
  EXPECT_FALSE(Is(Error(), Error()));
}

TEST(ErrsTest, SentinelTextIsSharedAcrossThreads) {
  // This is a function-local static, so the threads below are the first to ask for its text, and
  // they do so concurrently. Every thread must receive the same string address, so Text returns a
  // reference to one shared string.
  static const Error fresh{kSentinel, "first asked for from many threads"};
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &fresh.Text(); });
  for (auto& t : threads) t.join();
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(*seen[0], "first asked for from many threads");
}

TEST(ErrsTest, ErrorfWrapsEveryW) {
  Error a{Error::New("a")};
  // %v prints kLater without wrapping it, so Is(kLater) is false. %-6s pads "pad" on the right to
  // six characters, and %q quotes "q".
  Error e = Errorf("%w and %w, %v, %-6s|%q", a, kFixed, kLater, Error::New("pad"), Error::New("q"));
  EXPECT_EQ(e.Text(), "a and not signed in; run login, declared later, pad   |\"q\"");
  EXPECT_TRUE(e.Is(a));
  EXPECT_TRUE(e.Is(kFixed));
  EXPECT_FALSE(e.Is(kLater));
  // An empty error reads like Go's nil error and wraps nothing.
  Error n = Errorf("got %v; %w", Error(), Error());
  // %v of an empty error prints "<nil>". %w of an empty error gives Go's bad-verb form and wraps
  // nothing.
  EXPECT_EQ(n.Text(), "got <nil>; %!w(<nil>)");
}

TEST(ErrsTest, DeepChainDoesNotRecurse) {
  Error e = kFixed;
  // Each iteration adds one wrapping layer, 2000 in all. Is must still reach kFixed at the bottom,
  // and the test name states that the walk does not recurse.
  for (int i = 0; i < 2000; ++i) e = Error::Wrapping("w", {e});
  EXPECT_TRUE(e.Is(kFixed));
}

}  // namespace
}  // namespace errs

// This test sits outside the anonymous namespace, so every name is qualified with errs::.
TEST(ErrsTest, WithValueIsFoundThroughWrapping) {
  struct Status {
    int code;
  };
  struct Other {};
  // WithValue attaches a Status whose address As<Status> returns. As returns nullptr for another
  // type, for a plain error and for an empty error.
  errs::Error typed = errs::Error::WithValue("refused", Status{404});
  ASSERT_NE(typed.As<Status>(), nullptr);
  EXPECT_EQ(typed.As<Status>()->code, 404);
  EXPECT_EQ(typed.Text(), "refused");
  errs::Error outer = errs::Errorf("open: %w", errs::Errorf("inner: %w", typed));
  ASSERT_NE(outer.As<Status>(), nullptr);
  EXPECT_EQ(outer.As<Status>()->code, 404);
  EXPECT_EQ(outer.As<Other>(), nullptr);
  EXPECT_EQ(errs::Error::New("plain").As<Status>(), nullptr);
  EXPECT_EQ(errs::Error().As<Status>(), nullptr);
  // The first carrier in the chain wins: the outer one, then the wrapped ones in order.
  errs::Error both = errs::Error::WithValue("outer", Status{1}, {errs::Error::WithValue("in", Status{2})});
  EXPECT_EQ(both.As<Status>()->code, 1);
  // With Join, the first joined element is searched first, so code 3 wins over 4.
  errs::Error joined = errs::Join({errs::Error::WithValue("a", Status{3}), errs::Error::WithValue("b", Status{4})});
  EXPECT_EQ(joined.As<Status>()->code, 3);
  EXPECT_TRUE(outer.Is(typed));
}

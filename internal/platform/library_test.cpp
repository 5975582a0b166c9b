/*
 * Tests LoadTable with one table type per case: a library that will not open, a function the
 * library lacks, a ready check whose answer is kept, and a table bound from the second of its
 * names. Each case passes LoadTable a factory that returns a LibraryTable. The table holds the
 * names to try, a test name, a description used in errors, a bind callback that asks a
 * SymbolBinder for each function, and in one case a ready check. Calling LoadTable again for the
 * same type returns the first answer.
 */
#include "internal/platform/library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

namespace platform {
namespace {

// Each case has a table type of its own, since a table loads once per type.
struct Missing {
  decltype(&::strlen) strlen;
};
// The middle field names a function libc does not have, so binding stops there and getpid, bound
// after it, is never filled in.
struct Lacking {
  decltype(&::strlen) strlen;
  decltype(&::strlen) nothing;
  decltype(&::getpid) getpid;
};
struct Checked {
  decltype(&::strlen) strlen;
};
struct Good {
  decltype(&::strlen) strlen;
};

// Counts the ready calls made across both loads in ReadyRunsOnceAndItsAnswerStays.
int readied = 0;

#ifdef __APPLE__
// On macOS the C library is opened by its full path.
const std::vector<std::string> kLibc = {"/usr/lib/libSystem.B.dylib"};
#else
// Elsewhere the C library is opened by its soname.
const std::vector<std::string> kLibc = {"libc.so.6"};
#endif

TEST(LoadTable, OpenFailureNamesTheLibrary) {
  // Nothing has asked for Missing yet, so no load has started; the failed load below still counts
  // as started.
  EXPECT_FALSE(TableLoadStarted<Missing>());
  auto [api, err] = LoadTable<Missing>([] {
    return LibraryTable<Missing>{.names = {"/nonexistent/libmissing.so.1"},
                                 .test_name = "LIBMISSING",
                                 .what = "libmissing (2 or newer is needed)",
                                 .bind = [](SymbolBinder& b, Missing& a) { b("strlen", a.strlen); }};
  });
  EXPECT_TRUE(TableLoadStarted<Missing>());
  EXPECT_EQ(api, nullptr);
  // rfind at position 0 checks only a prefix: the description and the first name must start the
  // text, and whatever follows is not checked.
  EXPECT_EQ(err.Text().rfind("cannot load libmissing (2 or newer is needed): /nonexistent/libmissing.so.1", 0), 0u)
      << err.Text();
}

TEST(LoadTable, TheFirstMissingFunctionFailsTheLoad) {
  auto [api, err] = LoadTable<Lacking>([] {
    return LibraryTable<Lacking>{.names = kLibc,
                                 .test_name = "LIBLACKING",
                                 .what = "libc",
                                 .bind = [](SymbolBinder& b, Lacking& a) {
                                   b("strlen", a.strlen);
                                   b("tolvane_no_such_function", a.nothing);
                                   b("getpid", a.getpid);
                                   EXPECT_NE(a.strlen, nullptr);
                                   // Binding stops at the first missing name, so strlen, bound
                                   // before it, is set while getpid, bound after it, stays null;
                                   // missing() names the function that failed.
                                   EXPECT_EQ(a.getpid, nullptr);
                                   EXPECT_EQ(b.missing(), "tolvane_no_such_function");
                                 }};
  });
  EXPECT_EQ(api, nullptr);
  // The error joins the description with the name of the missing function.
  EXPECT_EQ(err.Text(), "cannot load libc: it has no tolvane_no_such_function");
}

TEST(LoadTable, ReadyRunsOnceAndItsAnswerStays) {
  auto table = [] {
    return LibraryTable<Checked>{.names = kLibc,
                                 .test_name = "LIBCHECKED",
                                 .what = "libc",
                                 .bind = [](SymbolBinder& b, Checked& a) { b("strlen", a.strlen); },
                                 .ready = [](const Checked& a) -> errs::Error {
                                   ++readied;
                                   // ready gets the bound table, so it can call into it; here it
                                   // always refuses, so both loads fail with the same text.
                                   if (a.strlen("abc") != 3) return errs::Error::New("wrong strlen");
                                   return errs::Error::New("libc 1.0 is too old");
                                 }};
  };
  // The second load gets the stored refusal without running ready again, which the check readied
  // == 1 confirms.
  for (int i = 0; i < 2; i++) {
    auto [api, err] = LoadTable<Checked>(table);
    EXPECT_EQ(api, nullptr);
    EXPECT_EQ(err.Text(), "libc 1.0 is too old");
  }
  EXPECT_EQ(readied, 1);
}

TEST(LoadTable, ABoundTableIsKept) {
  auto table = [] {
    // The first name cannot open, so the load falls through to the real C library.
    return LibraryTable<Good>{.names = {"/nonexistent/libc.so", kLibc.front()},
                              .test_name = "LIBGOOD",
                              .what = "libc",
                              .bind = [](SymbolBinder& b, Good& a) { b("strlen", a.strlen); }};
  };
  auto [api, err] = LoadTable<Good>(table);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->strlen("abcd"), 4u);
  // A second load returns the same table pointer in .value.
  EXPECT_EQ(LoadTable<Good>(table).value, api);
}

}  // namespace
}  // namespace platform

#include "input-helper/escape.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "input-helper/ops.h"
#include "input-helper/sim_test_util.h"

namespace input {
namespace {

TEST(Escape, CallbackPassesAndReports) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto d = loadScenario("{}");
  Output out(fds[1]);
  EscapeWatch w(*d, out, ownEventTag, 53);
  const uint64_t cmdAlt = flag::kCommand | flag::kAlternate;
  struct Case {
    TapEvent e;
    bool passes;
    bool line;
  } cases[] = {
      {{10, 53, 0, 0, 0}, false, true},
      {{10, 53, 1, 0, 0}, false, false},              // a repeat
      {{11, 53, 0, 0, 0}, false, false},              // key up
      {{10, 53, 0, cmdAlt, 0}, true, true},           // Command-Option-Escape
      {{10, 53, 0, flag::kCommand, 0}, false, true},  // Command alone
      {{10, 53, 0, 0, ownEventTag}, true, false},     // our own
      {{10, 0, 0, 0, 0}, true, false},                // another key
      {{kTapDisabledByTimeout, 0, 0, 0, 0}, true, false},
  };
  int lines = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(w.escapeCallback(c.e, 9), c.passes) << c.e.type << " " << c.e.keyCode;
    lines += c.line;
  }
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  std::string want;
  for (int i = 0; i < lines; i++) want += "{\"event\":\"escape\",\"generation\":9}\n";
  EXPECT_EQ(got, want);
}

TEST(Escape, StoppingKeepsTheGeneration) {
  auto d = loadScenario("{}");
  Output out(-1);
  EscapeWatch w(*d, out, ownEventTag, 53);
  EXPECT_EQ(w.watchEscape(true, 5).dump(), R"({"ok":true,"watching":true})");
  EXPECT_EQ(w.generation(), 5);
  EXPECT_EQ(w.watchEscape(false, 6).dump(), R"({"ok":true,"watching":false})");
  EXPECT_EQ(w.generation(), 5);  // stopping keeps the number
}

}  // namespace
}  // namespace input

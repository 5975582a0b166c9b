#include "input-helper/loop.h"

#include <array>
#include <cmath>
#include <string>

#include "input-helper/guard.h"
#include "input-helper/lines.h"
#include "input-helper/raise.h"

namespace input {
namespace {

template <size_t N>
bool in(const std::array<std::string_view, N>& ops, std::string_view op) {
  for (std::string_view o : ops) {
    if (o == op) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 11> kTrustFreeOps = {
    "trusted", "permissions", "secure", "position", "frontmost", "apps",
    "open_app", "facts", "windows", "capture", "zoom"};
constexpr std::array<std::string_view, 5> kRaiseOps = {"click", "drag", "scroll", "type", "key"};
constexpr std::array<std::string_view, 3> kStepAsideOps = {"click", "drag", "scroll"};

}  // namespace

bool trustFreeOp(std::string_view op) { return in(kTrustFreeOps, op); }
bool raiseOp(std::string_view op) { return in(kRaiseOps, op); }
bool stepAsideOp(std::string_view op) { return in(kStepAsideOps, op); }

bool finitePositions(const Command& c) {
  if (c.op != "drag") return true;
  for (Point p : dragPath(Point{c.x.value_or(0), c.y.value_or(0)}, Point{c.toX.value_or(0), c.toY.value_or(0)})) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  }
  return true;
}

Reply handleLine(Context& ctx, std::string_view line, bool tooLong) {
  if (tooLong) return Fail("unreadable command");
  std::optional<Command> c = DecodeCommand(line);
  if (!c || !finitePositions(*c)) return Fail("unreadable command");

  if (!trustFreeOp(c->op) && !ctx.desktop.accessibilityTrusted()) return Fail("accessibility");

  if (raiseOp(c->op)) {
    // A non-empty raise rules step aside out, whatever raiseTarget answers.
    if (c->raise && !c->raise->empty()) {
      if (auto r = raiseTarget(ctx, *c, *c->raise)) return *r;
    } else if (c->stepAside.value_or(false) && stepAsideOp(c->op)) {
      if (auto r = stepAside(ctx, *c)) return *r;
    }
  }

  if (auto r = guardRefusal(ctx.desktop, *c)) return *r;
  return run(ctx, *c);
}

int Serve(Context& ctx, int inFd) {
  LineReader reader(inFd);
  std::string line;
  bool tooLong = false;
  while (reader.next(line, tooLong)) {
    if (!ctx.output.write(handleLine(ctx, line, tooLong))) return 1;
  }
  return 0;
}

}  // namespace input

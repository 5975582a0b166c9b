// The command loop: every input line passes the same gates in a fixed
// order (decode, accessibility trust, raise or step aside, guard, run) and
// gets exactly one reply line.
#pragma once

#include <optional>
#include <string_view>

#include "input-helper/command.h"
#include "input-helper/ops.h"
#include "input-helper/reply.h"

namespace input {

// Ops answered without accessibility trust.
bool trustFreeOp(std::string_view op);
// Ops that may first bring an application to the front.
bool raiseOp(std::string_view op);
// Ops that may step aside from a denied application under the pointer.
bool stepAsideOp(std::string_view op);

// Whether the positions a command leads to stay finite: a drag between
// two extreme points would otherwise step through infinite ones.
bool finitePositions(const Command& c);

// The reply to one line; tooLong marks a line over the length cap.
Reply handleLine(Context& ctx, std::string_view line, bool tooLong = false);

// Reads commands from the file descriptor until the end of input and
// answers each one; 0 at the end of input, 1 when the output has gone away.
int Serve(Context& ctx, int inFd);

}  // namespace input

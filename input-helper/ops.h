// The operation dispatcher and synthetic pointer and keyboard input.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input-helper/command.h"
#include "input-helper/desktop.h"
#include "input-helper/escape.h"
#include "input-helper/reply.h"

namespace input {

// Marks the program's own synthetic events ("tolvane1" in ASCII).
inline constexpr int64_t ownEventTag = 0x746f6c76616e6531;
// The pause after every posted event.
inline constexpr int64_t kPostPauseMicros = 8000;
// Units of UTF-16 text per typed chunk.
inline constexpr size_t kChunkUnits = 16;

// The process-wide values set once at start, before the first line is read.
struct Context {
  Desktop& desktop;
  Output& output;
  bool haveSource = false;
  std::vector<std::string> appFolders;
  double minAppWindowEdge = 120;
  uint16_t escapeKeyCode = 53;
  // The Escape watch's tap, thread and generation.
  std::unique_ptr<EscapeWatch> escape;
};

// Sets the start-up values in their order: the output lock (inside
// output), the tag, the tagged event source, the application folders, the
// fixed sizes and the empty Escape watch.
Context Start(Desktop& desktop, Output& output);

struct MouseTypes {
  int down;
  int up;
  int button;
};
MouseTypes mouseTypes(const std::optional<std::string>& button);
uint64_t flagMask(const std::optional<std::vector<std::string>>& flags);
// 21 points: the start and 20 equal steps to the end.
std::vector<Point> dragPath(Point start, Point end);
// Consecutive pieces of 16 UTF-16 units; the last holds the rest.
std::vector<std::u16string> chunked(std::u16string_view text);

// Tags and posts one event (nothing when empty), then pauses 8 ms.
void post(Context& ctx, std::optional<Event> e);

// The visible normal windows, front to back, at most limit of them.
Reply::array_t windows(Desktop& d, int64_t limit);

// Carries out one command that has passed the gates; always answers.
Reply run(Context& ctx, const Command& c);

}  // namespace input

// PNG encoding of captured pictures.
#pragma once

#include <optional>
#include <string>

#include "input-helper/desktop.h"

namespace input {

// A standard PNG of the picture's pixels (8-bit RGB when every pixel is
// opaque, RGBA otherwise), compressed at zlib's fastest level; empty when
// the picture is malformed or compression fails.
std::optional<std::string> EncodePng(const Picture& p);

}  // namespace input

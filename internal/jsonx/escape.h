// The \uXXXX reader of the parser, for code that walks JSON text without
// parsing it. Apart from jsonx.h so that a change here rebuilds only its users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace jsonx {

// The code unit of the \uXXXX escape at s[i] (0 to 0xFFFF, surrogates
// included), or -1 when s[i] starts no such escape.
int32_t UnicodeEscape(std::string_view s, size_t i) noexcept;

}  // namespace jsonx

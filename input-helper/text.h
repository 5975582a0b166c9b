// Small text helpers: UTF-16 conversion, letter-case folding for the
// comparisons that ignore case, and the pieces of a hand-written JSON line.
#pragma once

#include <string>
#include <string_view>

namespace input {

// The UTF-16 code units of UTF-8 text; a character outside the basic plane
// gives its two surrogate units. Invalid bytes become U+FFFD.
std::u16string Utf16(std::string_view utf8);

// Lower-cases letters across Unicode (not only ASCII); bytes that are not
// valid UTF-8 are kept as they are.
std::string Lower(std::string_view s);

// Equality ignoring letter case.
bool EqualFold(std::string_view a, std::string_view b);

// Appends one code point as UTF-8.
void AppendUtf8(std::string& out, long codePoint);

// The form in which application names are compared: letter case and the
// accents of Latin letters no longer count ("Café" and "cafe" fold alike).
std::string Fold(std::string_view s);

// Standard base64 with padding, no line breaks.
std::string Base64(std::string_view bytes);

// JSON string literals with the quotes. QuoteUtf16 writes every unit outside
// printable ASCII as a \u escape, so a lone surrogate survives.
std::string QuoteUtf16(std::u16string_view s);

// A JSON number: the shortest text that reads back as the same double;
// "null" for a value JSON cannot hold (infinite or not a number).
std::string JsonNumber(double v);

}  // namespace input

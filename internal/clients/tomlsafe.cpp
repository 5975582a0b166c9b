#include "internal/clients/tomlsafe.h"

#include "internal/format/format.h"

namespace clients {

namespace {

// The characters the parser's white-space test has no answer for.
bool unsafeRune(std::string_view text, size_t i) {
  if (i >= text.size()) return false;
  auto [cp, n] = format::DecodeRune(text, i);
  return (cp >= 0xA1 && cp <= 0x499) || (cp >= 0x2C5E && cp <= 0x3057 && cp != 0x3000) ||
         (cp >= 0xFB26 && cp <= 0xFEFE);
}

// White space as the parser knows it, which it skips after a backslash in a
// multi-line basic string; the length of the character at text[i], or 0.
size_t parserSpace(std::string_view text, size_t i) {
  auto [cp, n] = format::DecodeRune(text, i);
  const bool space = cp == ' ' || cp == '\t' || (cp >= '\n' && cp <= '\r') || cp == 0x85 || cp == 0xA0 ||
                     cp == 0x1680 || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200B) || cp == 0x2028 ||
                     cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x2060 || cp == 0x3000 || cp == 0xFEFF;
  return space ? n : 0;
}

// Past the closing quotes of a multi-line string at text[i]: three, and the
// one or two more that still belong to its content.
size_t pastClose(std::string_view text, size_t i, char q) {
  i += 3;
  for (int extra = 0; extra < 2 && i < text.size() && text[i] == q; ++extra) ++i;
  return i;
}

bool triple(std::string_view text, size_t i, char q) {
  return i + 2 < text.size() && text[i] == q && text[i + 1] == q && text[i + 2] == q;
}

}  // namespace

size_t tomlUnsafeAt(std::string_view text) {
  enum class In { kCode, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral } in = In::kCode;
  // The last byte of code before this one, spaces and tabs aside: a quote
  // opens a string only where a key or a value can begin. Elsewhere the
  // parser reads it as part of a bare word, and looks at what follows.
  char before = '\n';
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (in) {
      case In::kCode:
        if (c == '#') {
          in = In::kComment;
        } else if ((c == '"' || c == '\'') && std::string_view("\n=[{,.").find(before) != std::string_view::npos) {
          const bool multi = triple(text, i, c);
          in = c == '"' ? (multi ? In::kMultiBasic : In::kBasic) : (multi ? In::kMultiLiteral : In::kLiteral);
          if (multi) i += 2;
        } else if (unsafeRune(text, i)) {
          return i;
        }
        if (c != ' ' && c != '\t') before = c;
        ++i;
        break;
      case In::kComment:
        if (c == '\n') {
          in = In::kCode;
          before = '\n';
        }
        ++i;
        break;
      case In::kBasic:
      case In::kMultiBasic:
        if (c == '\\') {
          size_t j = i + 1;
          if (in == In::kMultiBasic) {
            while (j < text.size()) {
              size_t n = parserSpace(text, j);
              if (n == 0) break;
              j += n;
            }
          }
          if (unsafeRune(text, j)) return j;
          i = j == i + 1 ? i + 2 : j;
        } else if (in == In::kMultiBasic && triple(text, i, '"')) {
          i = pastClose(text, i, '"');
          in = In::kCode;
        } else {
          if (in == In::kBasic && (c == '"' || c == '\n')) in = In::kCode;
          ++i;
        }
        break;
      case In::kLiteral:
        if (c == '\'' || c == '\n') in = In::kCode;
        ++i;
        break;
      case In::kMultiLiteral:
        if (triple(text, i, '\'')) {
          i = pastClose(text, i, '\'');
          in = In::kCode;
        } else {
          ++i;
        }
        break;
    }
  }
  return std::string_view::npos;
}

TOMLParsed tomlParse(std::string_view text) {
  TOMLParsed r;
  if (size_t at = tomlUnsafeAt(text); at != std::string_view::npos) {
    r.line = 1;
    for (size_t k = 0; k < at; ++k) r.line += text[k] == '\n';
    auto [cp, n] = format::DecodeRune(text, at);
    r.error = format::Sprintf("unexpected character U+%04X", cp);
    return r;
  }
  try {
    r.table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    r.line = static_cast<int64_t>(e.source().begin.line);
    r.error = std::string(e.description());
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

}  // namespace clients

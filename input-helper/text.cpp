/*
 * Implements the text helpers declared in text.h: UTF-8 to UTF-16 conversion, case and accent
 * folding, base64, and JSON string and number output. A private decoder reads one UTF-8 sequence
 * at a time and rejects overlong forms, surrogates and values above U+10FFFF. Utf16, Lower and
 * Fold are all loops over that decoder, and Fold finishes by calling Lower. Lower maps non-ASCII
 * letters through one lazily created, process-wide locale and leaves them alone when no such
 * locale exists. Base64, QuoteUtf16 and JsonNumber do not share any state with the other helpers.
 */
#include "input-helper/text.h"

#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <cstdint>
#include <cmath>

namespace input {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i,
// or returns -1 (and advances one byte) when the bytes are not valid UTF-8.
long decode(std::string_view s, size_t& i) {
  // A byte below 0x80 is a whole ASCII character.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    i++;
    return b;
  }
  // The lead byte sets the sequence length and its payload bits. min is the smallest code point
  // that needs that length, so overlong forms are caught: C0 80 decodes to 0, which is below 0x80,
  // and is rejected.
  int len;
  long cp;
  long min;
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    i++;
    return -1;
  }
  // A sequence cut off at the end of the input fails here, so the loop never reads past s.
  if (i + len > s.size()) {
    i++;
    return -1;
  }
  for (int k = 1; k < len; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    // Every continuation byte must look like 10xxxxxx. On failure only the lead byte is consumed,
    // so the next byte is tried again as a start byte.
    if ((c & 0xC0) != 0x80) {
      i++;
      return -1;
    }
    // Each continuation byte adds 6 bits. For C3 A9, cp starts at 3 and becomes (3<<6)|0x29 =
    // 0xE9.
    cp = (cp << 6) | (c & 0x3F);
  }
  // Because a failure advances one byte, an encoded surrogate ED A0 80 gives three failures: the
  // lead byte, then each continuation byte read as a lead.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    i++;
    return -1;
  }
  i += len;
  return cp;
}

// Picks the length from the value and does no range check; callers pass values from decode or
// towlower_l. 0xE9 becomes C3 A9.
void encode(std::string& out, long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The first Unicode character-class locale the system has: glibc calls it
// "C.UTF-8", macOS "UTF-8".
locale_t unicodeLocale() {
  // The static is initialised once, even across threads, and the locale is never freed. It is null
  // when none of the names exist.
  static locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "UTF-8", "en_US.UTF-8"}) {
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}

}  // namespace

std::u16string Utf16(std::string_view utf8) {
  std::u16string out;
  // Each code point takes at least as many UTF-8 bytes as UTF-16 units (1→1 up to 4→2), so this
  // reserve is always enough.
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    long cp = decode(utf8, i);
    if (cp < 0) cp = 0xFFFD;
    // Above the basic plane, 20 bits are split into a high and a low surrogate. U+10000 gives 0
    // after subtracting, which yields D800 DC00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = unicodeLocale();
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    long cp = decode(s, i);
    // An invalid byte is copied raw, so Lower loses no bytes.
    if (cp < 0) {
      out += s[start];
    } else if (cp < 0x80) {
      // ASCII is lowered by hand ('A'+32 = 'a'), so it works without any locale.
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else if (loc != nullptr) {
      // The lowered letter may encode to a different number of bytes, so out can differ in length
      // from s.
      encode(out, static_cast<long>(towlower_l(static_cast<wint_t>(cp), loc)));
    } else {
      // With no Unicode locale, the character's original bytes are copied unchanged.
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

// Compares two fully lowered copies. Case counts as equal only as far as towlower maps one letter
// to one letter.
bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// The caller must pass a valid code point; encode checks nothing.
void AppendUtf8(std::string& out, long codePoint) { encode(out, codePoint); }

std::string Fold(std::string_view s) {
  // Base letters of the accented Latin letters U+00C0..U+017F; '?' where
  // the letter has no base letter of its own (æ, ø, ß, ł, ...).
  static constexpr std::string_view kBase =
      "AAAAAA?CEEEEIIII?NOOOOO??UUUUY??aaaaaa?ceeeeiiii?nooooo??uuuuy?y"
      "AaAaAaCcCcCcCcDd??EeEeEeEeEeGgGgGgGgHh??IiIiIiIiI???JjKk?LlLlLl?"
      "???NnNnNn???OoOoOo??RrRrRrSsSsSsSsTtTt??UuUuUuUuUuUuWwYyYZzZzZz?";
  // Pins one entry per code point in 0xC0..0x17F, so the index cp-0xC0 below stays in range.
  static_assert(kBase.size() == 0x180 - 0xC0);
  std::string stripped;
  stripped.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    long cp = decode(s, i);
    // Combining marks are dropped entirely, so 'e' followed by U+0301 folds to 'e'. Invalid bytes
    // (cp = -1) fall through to the raw copy.
    if (cp >= 0x300 && cp <= 0x36F) continue;  // combining accents
    // A '?' entry, like every character outside the range, keeps its original bytes via the substr
    // of start..i.
    if (cp >= 0xC0 && cp < 0x180 && kBase[static_cast<size_t>(cp - 0xC0)] != '?') {
      stripped += kBase[static_cast<size_t>(cp - 0xC0)];
    } else {
      stripped.append(s.substr(start, i - start));
    }
  }
  // Lowering comes last, so the base letter taken from the table is lowered too.
  return Lower(stripped);
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of 3 bytes gives 4 characters. For 4 bytes: (4+2)/3*4 = 8.
  out.resize((bytes.size() + 2) / 3 * 4);
  auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  char* o = out.data();
  size_t i = 0;
  // Each full triple is packed into 24 bits and split into four 6-bit alphabet indexes.
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  // One or two bytes are left; the missing bytes count as zero. One byte gives two characters and
  // "==", two bytes give three characters and "=". So "f" becomes "Zg==".
  if (i < n) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (i + 1 < n) v |= uint32_t{in[i + 1]} << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

std::string QuoteUtf16(std::u16string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (char16_t u : s) {
    if (u == '"' || u == '\\') {
      out += '\\';
      out += static_cast<char>(u);
    } else if (u >= 0x20 && u < 0x7F) {
      out += static_cast<char>(u);
    } else {
      out += "\\u";
      out += hex[(u >> 12) & 0xF];
      out += hex[(u >> 8) & 0xF];
      out += hex[(u >> 4) & 0xF];
      out += hex[u & 0xF];
    }
  }
  out += '"';
  return out;
}

std::string JsonNumber(double v) {
  // NaN and the infinities have no JSON form.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // to_chars without a format writes the shortest text that reads back to the same double: 10
  // gives "10", 0.1 gives "0.1". 64 bytes is more than any double needs.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "null";
  return std::string(buf, end);
}

}  // namespace input

/*
 * Gets the macOS product version by running sw_vers with a 2-second timeout. MacVersion then
 * checks that the output looks like a version, and clip tidies the blanks and cuts the text to 40
 * characters. Any failure along the way gives "".
 */
#include "internal/osinfo/osinfo.h"

#include <chrono>
#include <sstream>

#include "internal/format/format.h"
#include "internal/platform/platform.h"
#include "internal/proc/proc.h"

namespace osinfo {
namespace {

std::string run() {
  proc::Options o;
  o.timeout = std::chrono::seconds(2);
  auto [out, err] = proc::Run({platform::Path(platform::kSwVers), "-productVersion"}, o);
  // Any error from proc::Run, a timeout among them, gives "".
  if (err) return "";
  return out.out;
}

// Words joined by single blanks, at most 40 characters.
std::string clip(std::string_view s) {
  std::istringstream in{std::string(s)};
  std::string word, out;
  while (in >> word) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  // Cutting at 40 characters can leave a blank at the end, which Trim removes.
  if (out.size() > 40) out = std::string(format::Trim(std::string_view(out).substr(0, 40)));
  return out;
}

}  // namespace

std::string MacVersion(std::string_view out) {
  std::string_view v = format::Trim(out);
  // ^\d+(\.\d+)*$
  bool digit_expected = true;
  for (char c : v) {
    // Only ASCII digits pass this test, so fullwidth digits are refused.
    if (c >= '0' && c <= '9') {
      digit_expected = false;
    } else if (c == '.' && !digit_expected) {
      digit_expected = true;
    } else {
      return "";
    }
  }
  if (v.empty() || digit_expected) return "";
  return std::string(v);
}

std::string Version() { return clip(MacVersion(run())); }

}  // namespace osinfo

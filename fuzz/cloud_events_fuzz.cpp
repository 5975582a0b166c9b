// The cloud's event stream is outside input: reading it never crashes, every
// dispatched id could go back as a Last-Event-ID header, every event's data
// is JSON again, and what the terminal would show of it holds no control
// characters but line feed and tab.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/cloud/cloud.h"
#include "internal/cloud/text.h"
#include "internal/jsonx/jsonx.h"

namespace {

void checkShown(std::string_view shown) {
  for (size_t i = 0; i < shown.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(shown[i]);
    if ((ch < 0x20 && ch != '\n' && ch != '\t') || ch == 0x7f) std::abort();
    // No C1 control in its UTF-8 form.
    if (ch == 0xC2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(shown[i + 1]) >= 0x80) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  cloud::EventParser parser;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto [event, err] = parser.Line(line);
    if (!err && event) {
      for (unsigned char ch : event->ID) {
        if (ch < 0x20 || ch == 0x7f) std::abort();
      }
      if (!event->Data.empty() && jsonx::Parse(event->Data).err) std::abort();
      checkShown(cloud::Printable(cloud::str(event->Data, {"message", "questions.0.question", "a.1.b"})));
      checkShown(cloud::Printable(event->Data));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  checkShown(cloud::Printable(text));
  return 0;
}

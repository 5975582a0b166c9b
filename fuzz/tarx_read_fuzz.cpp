// The tar reader with arbitrary bytes, as plain tar and as gzip: nothing may
// crash or hang, every entry's data matches its declared size, and no entry
// carries more metadata than the limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/tarx/tarx.h"

namespace {

class Check : public tarx::Visitor {
 public:
  int64_t left = 0;
  errs::Error Entry(const tarx::Header& h) override {
    if (h.size < 0 || h.meta_bytes > tarx::kMaxMeta || left != 0) __builtin_trap();
    for (const auto& [k, v] : h.pax) {
      if ((k == "path" || k == "linkpath") && v.find('\0') != std::string::npos) __builtin_trap();
    }
    left = h.size;
    return {};
  }
  errs::Error Data(std::string_view piece) override {
    left -= static_cast<int64_t>(piece.size());
    if (left < 0) __builtin_trap();
    return {};
  }
  errs::Error EntryEnd() override {
    if (left != 0) __builtin_trap();
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (bool gzip : {false, true}) {
    Check v;
    tarx::Reader r(v, gzip);
    // Two pieces, so block boundaries fall inside a feed.
    size_t half = input.size() / 2;
    if (!r.Feed(input.substr(0, half)) && !r.Feed(input.substr(half))) errs::Ignore(r.Finish());
  }
  return 0;
}

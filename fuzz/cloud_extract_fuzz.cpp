// The tar reader with the download's name rule: every entry name of an
// arbitrary archive (plain or gzip) either is refused, names the folder
// itself, or lands strictly inside the folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/cloud/transfer.h"
#include "internal/tarx/tarx.h"

namespace {

const std::string kFolder = "/pull/work";

class Names : public tarx::Visitor {
 public:
  errs::Error Entry(const tarx::Header& h) override {
    for (const std::string* name : {&h.name, &h.linkname}) {
      auto [target, err] = cloud::safeName(kFolder, *name);
      if (err || target.empty()) continue;
      if (target.compare(0, kFolder.size() + 1, kFolder + "/") != 0) __builtin_trap();
      std::string_view rest = std::string_view(target).substr(kFolder.size());
      // No element of what is left may climb.
      if (rest.find("/../") != std::string_view::npos || rest.ends_with("/..") || rest.find("//") != std::string_view::npos) {
        __builtin_trap();
      }
    }
    return {};
  }
  errs::Error Data(std::string_view) override { return {}; }
  errs::Error EntryEnd() override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (bool gzip : {false, true}) {
    Names v;
    tarx::Reader r(v, gzip);
    if (!r.Feed(input)) errs::Ignore(r.Finish());
  }
  // The raw input as one name, too.
  Names v;
  tarx::Header h;
  h.name = std::string(input);
  errs::Ignore(v.Entry(h));
  return 0;
}

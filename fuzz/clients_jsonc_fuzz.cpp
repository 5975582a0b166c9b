// A tool's settings file, any bytes: taking comments out never grows the
// text, and a document read from it writes back in the rewrite form and
// reads again to the same document.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/clients/clients.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  toolfiles::StrippedJSON plain = toolfiles::stripJSONC(in);
  check(plain.data.size() <= in.size(), "stripped text grew");
  for (std::string_view text : {in, std::string_view(plain.data)}) {
    auto [doc, err] = toolfiles::parseJSONDoc(text);
    if (err || !doc.is_object()) continue;
    auto [out, eerr] = toolfiles::encodeJSONDoc(doc, true);
    check(!eerr, "a parsed document does not encode");
    check(!out.empty() && out.back() == '\n', "no final line feed");
    auto [again, aerr] = toolfiles::parseJSONDoc(out);
    check(!aerr && again == doc, "the rewrite form does not read back");
  }
  return 0;
}

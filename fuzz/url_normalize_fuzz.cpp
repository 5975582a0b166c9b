// Server addresses come from people, device management and install records:
// parsing never crashes, and a normalized address is already normal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/httpc/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [u, perr] = httpc::ParseURL(text);
  if (!perr) {
    (void)u.Hostname();
    (void)u.Port();
  }
  (void)httpc::QueryEscape(text);
  auto [normal, err] = config::Normalize(text);
  if (!err) {
    auto [again, err2] = config::Normalize(normal);
    if (err2 || again != normal) std::abort();
    if (normal.rfind("https://", 0) != 0 && normal.rfind("http://", 0) != 0) std::abort();
  }
  return 0;
}

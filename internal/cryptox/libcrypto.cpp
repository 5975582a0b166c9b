#include "internal/cryptox/libcrypto.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef __APPLE__
#include "internal/platform/library.h"
#endif

namespace cryptox::detail {
namespace {

struct Loaded {
  LibCrypto api{};
  errs::Error err;
};

std::atomic<bool> g_started{false};

#ifdef __APPLE__
Loaded Load() {
  g_started = true;
  Loaded l;
#define TOLVANE_LIBCRYPTO_LINKED(name) l.api.name = &::name;
  TOLVANE_LIBCRYPTO_FUNCTIONS(TOLVANE_LIBCRYPTO_LINKED)
#undef TOLVANE_LIBCRYPTO_LINKED
  return l;
}
#else
Loaded Load() {
  g_started = true;
  Loaded l;
  auto [lib, err] = platform::OpenLibrary({"libcrypto.so.3"}, "LIBCRYPTO");
  if (err) {
    l.err = errs::Error::New("cannot load libcrypto (OpenSSL 3 is needed): " + err.Text());
    return l;
  }
  std::string missing;
  bool ok = true;
#define TOLVANE_LIBCRYPTO_BIND(name) ok = ok && platform::BindSymbol(lib, #name, l.api.name, missing);
  TOLVANE_LIBCRYPTO_FUNCTIONS(TOLVANE_LIBCRYPTO_BIND)
#undef TOLVANE_LIBCRYPTO_BIND
  if (!ok) l.err = errs::Error::New("cannot load libcrypto (OpenSSL 3 is needed): it has no " + missing);
  // The library stays loaded for the life of the process.
  return l;
}
#endif

}  // namespace

errs::Result<const LibCrypto*> LoadLibCrypto() {
  static const Loaded loaded = Load();
  if (loaded.err) return loaded.err;
  return &loaded.api;
}

bool LibCryptoLoadStarted() { return g_started; }

}  // namespace cryptox::detail

/*
 * Builds the process-wide table of libcrypto functions. On macOS it takes the addresses of the
 * linked functions; elsewhere it binds each name from libcrypto.so.3 through the platform library
 * loader.
 */
#include "internal/cryptox/libcrypto.h"

#ifdef __APPLE__
#include <atomic>
#else
#include "internal/platform/library.h"
#endif

namespace cryptox::detail {

#ifdef __APPLE__
namespace {
std::atomic<bool> g_started{false};
}  // namespace

errs::Result<const LibCrypto*> LoadLibCrypto() {
  // A function-local static is initialised exactly once, even with concurrent callers, so every
  // call returns the same table.
  static const LibCrypto api = [] {
    g_started = true;
    LibCrypto l{};
#define TOLVANE_LIBCRYPTO_LINKED(name) l.name = &::name;
    TOLVANE_LIBCRYPTO_FUNCTIONS(TOLVANE_LIBCRYPTO_LINKED)
#undef TOLVANE_LIBCRYPTO_LINKED
    return l;
  }();
  return &api;
}

bool LibCryptoLoadStarted() { return g_started; }
#else
namespace {

platform::LibraryTable<LibCrypto> table() {
  return {
      .names = {"libcrypto.so.3"},
      .test_name = "LIBCRYPTO",
      .what = "libcrypto (OpenSSL 3 is needed)",
      .bind =
          [](platform::SymbolBinder& bind, LibCrypto& a) {
// Each entry of the function list binds the symbol of the same name into the matching member.
#define TOLVANE_LIBCRYPTO_BIND(name) bind(#name, a.name);
            TOLVANE_LIBCRYPTO_FUNCTIONS(TOLVANE_LIBCRYPTO_BIND)
#undef TOLVANE_LIBCRYPTO_BIND
          },
  };
}

}  // namespace

errs::Result<const LibCrypto*> LoadLibCrypto() { return platform::LoadTable(table); }

bool LibCryptoLoadStarted() { return platform::TableLoadStarted<LibCrypto>(); }
#endif

}  // namespace cryptox::detail

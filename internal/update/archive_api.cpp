#include "internal/update/archive_api.h"

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "internal/platform/library.h"

namespace update::detail {
namespace {

#ifdef __APPLE__
constexpr const char* kLibraries[] = {"/usr/lib/libarchive.2.dylib", "libarchive.2.dylib"};
#else
constexpr const char* kLibraries[] = {"libarchive.so.13"};
#endif

struct Loaded {
  ArchiveApi api{};
  errs::Error err;
};

std::atomic<bool> g_started{false};

Loaded Load() {
  g_started = true;
  Loaded l;
  auto [lib, err] = platform::OpenLibrary({std::begin(kLibraries), std::end(kLibraries)}, "LIBARCHIVE");
  if (err) {
    l.err = errs::Error::New("cannot load libarchive: " + err.Text());
    return l;
  }
  std::string missing;
  bool ok = true;
#define TOLVANE_LIBARCHIVE_BIND(name) ok = ok && platform::BindSymbol(lib, #name, l.api.name, missing);
  TOLVANE_LIBARCHIVE_FUNCTIONS(TOLVANE_LIBARCHIVE_BIND)
#undef TOLVANE_LIBARCHIVE_BIND
  if (!ok) l.err = errs::Error::New("cannot load libarchive: it has no " + missing);
  // The library stays loaded for the life of the process.
  return l;
}

}  // namespace

errs::Result<const ArchiveApi*> LoadArchive() {
  static const Loaded loaded = Load();
  if (loaded.err) return loaded.err;
  return &loaded.api;
}

bool ArchiveLoadStarted() { return g_started; }

}  // namespace update::detail

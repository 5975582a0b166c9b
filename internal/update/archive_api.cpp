/*
 * Tells platform::LoadTable how to open libarchive at run time: which library file names to try on
 * each platform, the name tests can override, and how to bind each ArchiveApi member to its
 * symbol.
 */
#include "internal/update/archive_api.h"

#include "internal/platform/library.h"

namespace update::detail {
namespace {

platform::LibraryTable<ArchiveApi> table() {
  return {
#ifdef __APPLE__
      .names = {"/usr/lib/libarchive.2.dylib", "libarchive.2.dylib"},
#else
      .names = {"libarchive.so.13"},
#endif
      .test_name = "LIBARCHIVE",
      .what = "libarchive",
      .bind =
          [](platform::SymbolBinder& bind, ArchiveApi& a) {
// Each listed function is looked up by its own name, so struct members and bound symbols come from
// one list.
#define TOLVANE_LIBARCHIVE_BIND(name) bind(#name, a.name);
            TOLVANE_LIBARCHIVE_FUNCTIONS(TOLVANE_LIBARCHIVE_BIND)
#undef TOLVANE_LIBARCHIVE_BIND
          },
  };
}

}  // namespace

errs::Result<const ArchiveApi*> LoadArchive() { return platform::LoadTable(table); }

bool ArchiveLoadStarted() { return platform::TableLoadStarted<ArchiveApi>(); }

}  // namespace update::detail

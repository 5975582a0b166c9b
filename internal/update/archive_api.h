// libarchive reached through a table of its functions, opened when an update
// is unpacked instead of at program start: with the libraries it depends on
// (compression, XML, ICU, the shared C++ runtime) it would otherwise be
// loaded by every run of the command line and multiply its start-up time.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "internal/errs/errs.h"

namespace update::detail {

#define TOLVANE_LIBARCHIVE_FUNCTIONS(X)                                                         \
  X(archive_read_new) X(archive_read_free) X(archive_read_support_format_zip)                 \
  X(archive_read_support_format_tar) X(archive_read_support_filter_gzip)                      \
  X(archive_read_open_memory) X(archive_read_next_header) X(archive_read_data)                \
  X(archive_error_string) X(archive_entry_pathname) X(archive_entry_filetype)                 \
  X(archive_entry_hardlink)

struct ArchiveApi {
#define TOLVANE_LIBARCHIVE_MEMBER(name) decltype(&::name) name;
  TOLVANE_LIBARCHIVE_FUNCTIONS(TOLVANE_LIBARCHIVE_MEMBER)
#undef TOLVANE_LIBARCHIVE_MEMBER
};

// Loads libarchive once; later calls return the same table or the same
// error ("cannot load libarchive: ..."). A test build opens the library
// named by TOLVANE_TEST_LIBARCHIVE instead of the system's, when that is set.
errs::Result<const ArchiveApi*> LoadArchive();

// Whether LoadArchive has run in this process (tests).
bool ArchiveLoadStarted();

}  // namespace update::detail

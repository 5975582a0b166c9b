// Crash-safe writes: new content goes to a temporary file beside the target,
// is flushed, and is moved over the target by a rename, so a reader, another
// process or a crash sees either the old file or the new one, never a torn one.
// Also the shared rule for reading JSON state files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"

namespace atomicfile {

inline const errs::Error ErrDamaged{errs::kSentinel, "damaged"};

// Keeps an existing target's permission bits, owner and group; a new file
// gets `mode`.
errs::Error Write(const std::string& path, std::string_view data, mode_t mode);
// The file ends with exactly `mode` and belongs to the running user.
errs::Error WriteMode(const std::string& path, std::string_view data, mode_t mode);
// The routine behind both.
errs::Error write(const std::string& path, std::string_view data, mode_t mode, bool forced);

using WriteFunc = std::function<errs::Error(const std::string&, std::string_view, mode_t)>;

// Writes all of `data` to `fd`, going on after short writes and
// interruptions; errors name `name`.
errs::Error WriteAll(int fd, std::string_view data, const std::string& name);

// Flushes a folder's entries to disk; failures are ignored.
void SyncDir(const std::string& dir);

// Refusals of ReadFile.
inline const errs::Error ErrNotRegular{errs::kSentinel, "not a regular file"};
inline const errs::Error ErrTooLarge{errs::kSentinel, "file too large"};

// Caps for ReadFile: one-line files (server-url, device-key, lock files) and
// JSON state files.
inline constexpr size_t kSmallFileCap = 64 << 10;
inline constexpr size_t kStateFileCap = 32 << 20;

// How every state and settings file is read: only a regular file (opened
// without blocking, so a FIFO cannot hang the program, and checked after
// opening, so a link to a device is refused), and at most `cap` bytes. A
// missing file gives an error wrapping osfs::ErrNotExist; a refusal
// "read PATH: not a regular file" (ErrNotRegular) or
// "read PATH: file too large (over N bytes)" (ErrTooLarge).
errs::Result<std::string> ReadFile(const std::string& path, size_t cap);

// Reads a JSON state file (through ReadFile with kStateFileCap) and hands its bytes to `parse`. A missing file gives
// (false, no error); a blank one is reported once and also gives (false, no
// error); a parse failure gives "<base>: damaged: <reason>" wrapping ErrDamaged.
errs::Result<bool> ReadState(const std::string& path,
                             const std::function<errs::Error(std::string_view)>& parse);

// Whether `name` is that of a temporary file of Write: ".<base>.<digits>.tmp".
bool IsTempName(std::string_view name);
// No write keeps its temporary file this long untouched.
inline constexpr std::chrono::minutes kStaleTempAge{10};
// Removes from `dir` the temporary files of Write that a killed write left
// behind (they may hold a token): those of the running user not changed
// for `age`. Failures are left for the next call; the number removed.
int RemoveStaleTemps(const std::string& dir, std::chrono::seconds age);
// The same for the temporary files of writes to `path` only; every
// successful write calls it with kStaleTempAge, so a tool's folder keeps
// no leftovers of the program's own once it writes that file again.
int RemoveStaleTempsOf(const std::string& path, std::chrono::seconds age);

// "tolvane-quorlin: <message>" on the notice stream, once per key per process.
void Report(const std::string& key, const std::string& message);

// Redirects notices (tests); nullptr restores standard error. Also forgets
// which keys were reported.
void SetNoticeStream(std::ostream* out);

// Notices go to `out` for the life of the object (tests), to standard error
// again after it, also when an assertion ends the test early.
class ScopedNoticeStream {
 public:
  explicit ScopedNoticeStream(std::ostream& out) { SetNoticeStream(&out); }
  ~ScopedNoticeStream() { SetNoticeStream(nullptr); }
  ScopedNoticeStream(const ScopedNoticeStream&) = delete;
  ScopedNoticeStream& operator=(const ScopedNoticeStream&) = delete;
};

}  // namespace atomicfile

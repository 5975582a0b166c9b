// Thin file-system calls with errors as values. Error texts follow the
// "op path: reason" form, and the common causes stay recognisable:
// err.Is(osfs::ErrNotExist).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/timeutil/timeutil.h"

namespace osfs {

inline const errs::Error ErrNotExist{errs::kSentinel, "file does not exist"};
inline const errs::Error ErrExist{errs::kSentinel, "file already exists"};
inline const errs::Error ErrPermission{errs::kSentinel, "permission denied"};

// "op path: reason" for an errno value; wraps the sentinels above where they apply.
errs::Error FromErrno(std::string_view op, std::string_view path, int code);
// The system's reason for an errno value, in lower case ("no such file or directory").
std::string Reason(int code);

struct FileInfo {
  mode_t mode = 0;  // full st_mode
  uid_t uid = 0;
  gid_t gid = 0;
  int64_t size = 0;
  timeutil::Time mtime;
  bool IsRegular() const;
  mode_t Perm() const { return mode & 0777; }
};

errs::Result<FileInfo> Stat(const std::string& path);   // follows links
errs::Result<FileInfo> Lstat(const std::string& path);  // the link itself
bool Exists(const std::string& path);

// The whole file. `limit` > 0 refuses larger files with an error. It opens
// whatever is there and waits on it: a FIFO holds it for good and
// /dev/zero fills memory up to the limit. Only for files the caller made
// itself (tests, benchmarks); a file in a person's home, a tool's folder or
// the state folder is read with atomicfile::ReadFile, and
// scripts/check-readers refuses this one in the programs.
errs::Result<std::string> ReadTrusted(const std::string& path, size_t limit = 0);
// Creates the folder and missing parents with `mode` (before umask).
errs::Error MkdirAll(const std::string& path, mode_t mode);
// Removes a file or empty folder.
errs::Error Remove(const std::string& path);
// Removes `path` with everything below it; nothing there is no error. It
// works through folder descriptors and never follows a link (a link is
// removed itself), so a folder swapped for a link meanwhile cannot lead it
// outside.
errs::Error RemoveAll(const std::string& path);
// Renames `from` to `to` in one step, never replacing what is at `to`
// (ErrExist then).
errs::Error RenameNoReplace(const std::string& from, const std::string& to);
// Swaps what `a` and `b` name in one step; both must exist.
errs::Error RenameExchange(const std::string& a, const std::string& b);
// Entry names of a folder, sorted by byte order, without "." and "..".
errs::Result<std::vector<std::string>> ReadDir(const std::string& path);

// Path helpers on text only.
std::string Join(std::string_view a, std::string_view b);
std::string Dir(std::string_view path);
std::string Base(std::string_view path);
// Cleans "a//b/./c/.." forms like Go's filepath.Clean.
std::string Clean(std::string_view path);

}  // namespace osfs

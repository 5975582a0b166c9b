// The calls whose form differs between macOS and Linux, each written for
// both. This pair of files is the only place a Linux-only call may appear
// (scripts/check-portable enforces it); everything else calls these.
#pragma once

#include <spawn.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/timeutil/timeutil.h"

namespace osfs::sys {

// The modification time of a stat result (st_mtimespec on macOS).
timeutil::Time ModTime(const struct stat& st);
// The status-change time of a stat result (st_ctimespec on macOS): set by
// the system on every write or replacement, which no program can set back.
timeutil::Time ChangeTime(const struct stat& st);

// The system's text for an errno value, as it gives it (XSI strerror_r on
// macOS, the GNU form on Linux).
std::string ErrorText(int code);

// A pipe whose two ends close at exec. 0 or an errno value.
int CloexecPipe(int fds[2]);

// Makes a spawn close every descriptor but the three standard ones in the
// child: a file action on Linux, a spawn flag on macOS (added to `flags`,
// which the caller then sets). 0 or an errno value.
int SpawnCloseOthers(posix_spawn_file_actions_t* fa, short* flags);

// The path of the running program's file, as the system reports it.
// Empty when it cannot be found.
std::string ExecutablePath();

// The running program's arguments, the program name first.
std::vector<std::string> ProcessArgs();

// Renames `from` to `to` only when `to` does not exist, in one step
// (renamex_np RENAME_EXCL on macOS, renameat2 RENAME_NOREPLACE on Linux).
// 0 or an errno value (EEXIST when `to` exists).
int RenameNoReplace(const char* from, const char* to);

// When the process `pid` started, by the wall clock; nullopt when there is
// no such process or the system does not say.
std::optional<timeutil::Time> ProcessStartTime(int pid);

// Swaps what `a` and `b` name, both of which must exist, in one step
// (renamex_np RENAME_SWAP on macOS, renameat2 RENAME_EXCHANGE on Linux).
// 0 or an errno value (EINVAL or ENOTSUP where the file system cannot).
int RenameExchange(const char* a, const char* b);

// The path an open descriptor names now, all links resolved (F_GETPATH on
// macOS, the descriptor's /proc entry on Linux). Empty when the system does
// not say.
std::string DescriptorPath(int fd);

}  // namespace osfs::sys

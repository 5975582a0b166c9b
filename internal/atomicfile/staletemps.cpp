// Temporary files that a killed write left behind.
#include <chrono>

#include "internal/atomicfile/atomicfile.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/timeutil/timeutil.h"

namespace atomicfile {

bool IsTempName(std::string_view name) {
  constexpr std::string_view kEnd = ".tmp";
  if (name.size() < 1 + 1 + 1 + 1 + kEnd.size() || name[0] != '.' || !name.ends_with(kEnd)) return false;
  name.remove_suffix(kEnd.size());
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == name.size() || dot + 1 + 10 < name.size()) {
    return false;
  }
  for (char ch : name.substr(dot + 1)) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

namespace {

// Whether the temporary file `name` is one of a write to `base`.
bool tempOf(std::string_view name, std::string_view base) {
  name.remove_suffix(std::string_view(".tmp").size());
  return name.substr(0, name.rfind('.')) == "." + std::string(base);
}

// The temporaries in `dir` (of `base` only, unless empty) of the running
// user not changed for `age`.
int removeStale(const std::string& dir, std::string_view base, std::chrono::seconds age) {
  auto [names, err] = osfs::ReadDir(dir);
  if (err) return 0;
  const timeutil::Time now = timeutil::SystemNow();
  int removed = 0;
  for (const std::string& name : names) {
    if (!IsTempName(name) || (!base.empty() && !tempOf(name, base))) continue;
    const std::string path = osfs::Join(dir, name);
    auto [fi, serr] = osfs::Lstat(path);
    // A write still under way changes its file as it goes.
    if (serr || !fi.IsRegular() || static_cast<int>(fi.uid) != platform::Euid() || now.Sub(fi.mtime) < age) {
      continue;
    }
    if (!osfs::Remove(path)) ++removed;
  }
  return removed;
}

}  // namespace

int RemoveStaleTemps(const std::string& dir, std::chrono::seconds age) { return removeStale(dir, "", age); }

int RemoveStaleTempsOf(const std::string& path, std::chrono::seconds age) {
  const std::string base = osfs::Base(path);
  if (base.empty()) return 0;
  return removeStale(osfs::Dir(path), base, age);
}

}  // namespace atomicfile

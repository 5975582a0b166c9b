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

int RemoveStaleTemps(const std::string& dir, std::chrono::seconds age) {
  auto [names, err] = osfs::ReadDir(dir);
  if (err) return 0;
  const timeutil::Time now = timeutil::SystemNow();
  int removed = 0;
  for (const std::string& name : names) {
    if (!IsTempName(name)) continue;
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

}  // namespace atomicfile

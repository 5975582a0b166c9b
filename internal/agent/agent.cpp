#include "internal/agent/agent.h"

#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"

namespace agent {

bool ForeignOwner(const std::string& path) {
  auto [fi, err] = osfs::Lstat(path);
  if (err) return false;
  return static_cast<int>(fi.uid) != platform::Euid();
}

}  // namespace agent

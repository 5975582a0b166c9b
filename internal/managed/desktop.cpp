#include <chrono>
#include <vector>

#include "internal/format/format.h"
#include "internal/managed/managed.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/proc/proc.h"

namespace managed {
namespace {

constexpr std::string_view kDesktopDomain = "com.anthropic.claudefordesktop";
constexpr std::chrono::seconds kReadTimeout{5};

}  // namespace

std::string claudeDesktopBootstrapURL(const std::string& account) {
  const std::string base = platform::Path(platform::kManagedPreferences);
  std::vector<std::string> files;
  // An account name holding a path separator would read another folder.
  if (!account.empty() && account.find('/') == std::string::npos && account != "." && account != "..") {
    files.push_back(osfs::Join(osfs::Join(base, account), kDesktopDomain));
  }
  files.push_back(osfs::Join(base, kDesktopDomain));
  for (const std::string& f : files) {
    if (!osfs::Exists(f + ".plist")) continue;
    proc::Options o;
    o.timeout = kReadTimeout;
    auto [out, err] = proc::Run({platform::Path(platform::kDefaults), "read", f, "bootstrapUrl"}, o);
    if (err || out.exit_code != 0) continue;
    std::string value(format::Trim(out.out));
    if (!value.empty()) return value;
  }
  return "";
}

}  // namespace managed

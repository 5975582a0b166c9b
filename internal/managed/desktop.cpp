/*
 * Reads the desktop app's bootstrapUrl from managed-preference plists and reports whether any such
 * profile is set. plistValue runs the defaults tool with a time limit and gives "" for a missing
 * file, a failed run or a non-zero exit. claudeDesktopBootstrapURL tries the account's own folder,
 * then the machine-wide plist. defaultClaudeDesktopProfileSet checks the machine-wide plist, then
 * every subfolder. claudeDesktopProfileSet is a seam that starts out holding that default check.
 */
#include <sys/stat.h>

#include <chrono>
#include <vector>

#include "internal/format/format.h"
#include "internal/managed/managed.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/proc/proc.h"

namespace managed {
namespace {

constexpr std::string_view kDesktopPlist = "com.anthropic.claudefordesktop.plist";
// A stuck defaults must not hold up the command that asked.
constexpr std::chrono::seconds kReadTimeout{5};

}  // namespace

std::string plistValue(const std::string& path, const std::string& key) {
  if (!osfs::Exists(path)) return "";
  std::string domain = path;
  // Drops ".plist" so that the full path serves as the defaults domain. Example: dir/x.plist
  // becomes dir/x.
  if (format::HasSuffix(domain, ".plist")) domain.resize(domain.size() - 6);
  proc::Options o;
  o.timeout = kReadTimeout;
  auto [out, err] = proc::Run({platform::Path(platform::kDefaults), "read", domain, key}, o);
  if (err || out.exit_code != 0) return "";
  return std::string(format::Trim(out.out));
}

std::string claudeDesktopBootstrapURL(const std::string& account) {
  const std::string base = platform::Path(platform::kManagedPreferences);
  // An account name holding a path separator would read another folder.
  if (!account.empty() && account.find('/') == std::string::npos && account != "." && account != "..") {
    std::string value = plistValue(osfs::Join(osfs::Join(base, account), kDesktopPlist), "bootstrapUrl");
    if (!value.empty()) return value;
  }
  return plistValue(osfs::Join(base, kDesktopPlist), "bootstrapUrl");
}

bool defaultClaudeDesktopProfileSet() {
  if (!claudeDesktopBootstrapURL("").empty()) return true;
  const std::string base = platform::Path(platform::kManagedPreferences);
  auto [names, err] = osfs::ReadDir(base);
  if (err) return false;
  for (const std::string& name : names) {
    const std::string dir = osfs::Join(base, name);
    auto [info, lerr] = osfs::Lstat(dir);
    // Only real folders are looked into; links and plain files are passed over.
    if (lerr || !S_ISDIR(info.mode)) continue;
    if (!plistValue(osfs::Join(dir, kDesktopPlist), "bootstrapUrl").empty()) return true;
  }
  return false;
}

constinit platform::Seam<bool()> claudeDesktopProfileSet{defaultClaudeDesktopProfileSet};

}  // namespace managed

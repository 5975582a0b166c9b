#include "internal/secrets/events.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/atomicfile/atomicfile.h"
#include "internal/jsonx/jsonx.h"
#include "internal/osfs/osfs.h"

namespace secrets {
namespace {

// The stored findings; `refused` tells a FIFO, device or oversized file
// there, which the next save replaces.
std::vector<Finding> loadEvents(const std::string& path, bool& refused) {
  std::vector<Finding> out;
  auto [text, err] = atomicfile::ReadFile(path, atomicfile::kStateFileCap);
  refused = err.Is(atomicfile::ErrNotRegular) || err.Is(atomicfile::ErrTooLarge);
  if (refused) atomicfile::Report(path, err.Text() + "; starting it over");
  if (err) return out;
  auto [arr, perr] = jsonx::Parse(text);
  if (perr || !arr.is_array()) return out;
  for (const auto& item : arr) {
    auto [line, eerr] = jsonx::Encode(item);
    if (eerr) return {};
    auto [f, ferr] = DecodeFinding(line);
    if (ferr) return {};
    out.push_back(std::move(f));
  }
  return out;
}

errs::Error saveEvents(const std::string& dir, const std::vector<Finding>& list) {
  std::string text = "[";
  for (size_t i = 0; i < list.size(); i++) {
    auto [line, err] = EncodeFinding(list[i]);
    if (err) return err;
    if (i) text += ",";
    text += line;
  }
  text += "]";
  if (auto err = osfs::MkdirAll(dir, 0700)) return err;
  return atomicfile::WriteMode(osfs::Join(dir, kEventsFile), text, 0600);
}

timeutil::Duration distance(const timeutil::Time& a, const timeutil::Time& b) {
  return a.Before(b) ? b.Sub(a) : a.Sub(b);
}

}  // namespace

errs::Result<std::vector<Finding>> MergeEvents(const std::string& dir, const std::vector<Finding>& fresh,
                                               timeutil::Time now) {
  bool refused = false;
  std::vector<Finding> stored = loadEvents(osfs::Join(dir, kEventsFile), refused);
  const size_t storedCount = stored.size();
  std::vector<Finding> all = stored;
  all.insert(all.end(), fresh.begin(), fresh.end());

  std::vector<Finding> kept;
  std::map<std::string, size_t> byKey;
  for (auto& f : all) {
    if (f.At.IsZero() || now.Sub(f.At) > kEventsAge) continue;
    auto [it, added] = byKey.emplace(f.Key(), kept.size());
    if (added) {
      kept.push_back(std::move(f));
    } else if (kept[it->second].At.Before(f.At)) {
      kept[it->second] = std::move(f);
    }
  }
  std::multimap<std::string, timeutil::Time> blocked;
  for (const auto& f : kept) {
    if (f.Action == "blocked") blocked.emplace(f.SameCall(), f.At);
  }
  std::erase_if(kept, [&](const Finding& f) {
    if (f.Action != "reported") return false;
    auto [lo, hi] = blocked.equal_range(f.SameCall());
    for (auto it = lo; it != hi; ++it) {
      if (distance(it->second, f.At) <= kSameCallWindow) return true;
    }
    return false;
  });
  std::stable_sort(kept.begin(), kept.end(), [](const Finding& a, const Finding& b) {
    if (!a.At.Equal(b.At)) return b.At.Before(a.At);
    return a.Action == "blocked" && b.Action != "blocked";
  });
  if (kept.size() > kEventsKept) kept.resize(kEventsKept);
  if (fresh.empty() && kept.size() == storedCount && !refused) return kept;
  errs::Error err = saveEvents(dir, kept);
  return {kept, err};
}

void ClearEvents(const std::string& dir) { ::unlink(osfs::Join(dir, kEventsFile).c_str()); }

Combined Combine(const std::vector<Finding>& a, const std::vector<Finding>& b) {
  Combined c;
  std::set<std::string> seen;
  for (const auto* list : {&a, &b}) {
    for (const auto& f : *list) {
      if (!seen.insert(f.Key()).second) continue;
      c.Count++;
      if (c.Findings.size() < kFindingsShown) c.Findings.push_back(f);
    }
  }
  return c;
}

}  // namespace secrets

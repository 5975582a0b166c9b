#include "input-helper/catalog.h"

#include <algorithm>
#include <functional>

#include "input-helper/text.h"

namespace input {
namespace {

std::string fileStem(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

std::string fileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Ascending as the person's locale sorts names, letter case aside: accents
// sort beside their base letters.
bool nameLess(const std::string& a, const std::string& b) {
  std::string fa = Fold(a), fb = Fold(b);
  if (fa != fb) return fa < fb;
  return Lower(a) < Lower(b);
}

}  // namespace

std::string folded(std::string_view text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  std::string_view t = text.substr(start, end - start + 1);
  if (t.size() >= 4) {
    std::string tail = Lower(t.substr(t.size() - 4));
    if (tail == ".app") t.remove_suffix(4);
  }
  return Fold(t);
}

std::string appName(const std::string& path, const std::optional<BundleInfo>& bundle) {
  static const PlistDict kNone;
  const PlistDict& localized = bundle ? bundle->localizedInfo : kNone;
  const PlistDict& info = bundle ? bundle->info : kNone;
  const std::pair<const PlistDict*, const char*> order[] = {
      {&localized, "CFBundleDisplayName"}, {&info, "CFBundleDisplayName"},
      {&localized, "CFBundleName"},        {&info, "CFBundleName"}};
  for (const auto& [dict, key] : order) {
    auto it = dict->find(key);
    if (it == dict->end()) continue;
    // The first key present decides, even when its value names nothing.
    if (it->second.isText && !it->second.text.empty()) return it->second.text;
    break;
  }
  return fileStem(path);
}

std::vector<AppEntry> installedApps(Context& ctx) {
  std::vector<AppEntry> out;
  std::vector<std::string> seen;
  for (const std::string& folder : ctx.appFolders) {
    auto items = ctx.desktop.folderItems(folder);
    if (!items) continue;
    for (const std::string& item : *items) {
      size_t dot = item.rfind('.');
      if (dot == std::string::npos || item.compare(dot + 1, std::string::npos, "app") != 0) continue;
      std::string path = folder + "/" + item;
      auto bundle = ctx.desktop.openBundle(path);
      if (!bundle || !bundle->bundleId || bundle->bundleId->empty()) continue;
      std::string key = Lower(*bundle->bundleId);
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(key);
      out.push_back(AppEntry{appName(path, bundle), *bundle->bundleId, path});
    }
  }
  return out;
}

std::vector<RunningApp> runningApps(Desktop& d) {
  std::vector<RunningApp> out;
  for (RunningApp& a : d.runningApplications()) {
    if (a.activationPolicy == 0 && a.bundleId) out.push_back(std::move(a));
  }
  return out;
}

std::optional<RunningApp> runningApp(Desktop& d, std::string_view query) {
  std::string q = folded(query);
  std::vector<RunningApp> apps = runningApps(d);
  for (const RunningApp& a : apps) {
    if (EqualFold(query, a.bundleId.value_or("")) || folded(a.name.value_or("")) == q) return a;
  }
  std::optional<RunningApp> only;
  int matches = 0;
  for (const RunningApp& a : apps) {
    if (folded(a.name.value_or("")).rfind(q, 0) == 0) {
      matches++;
      only = a;
    }
  }
  if (matches == 1) return only;
  return std::nullopt;
}

Resolution resolveApp(Context& ctx, std::string_view query) {
  Desktop& d = ctx.desktop;
  std::string q = folded(query);
  if (query.find('.') != std::string_view::npos && query.find(' ') == std::string_view::npos) {
    if (auto path = d.urlForBundleId(std::string(query))) {
      auto bundle = d.openBundle(*path);
      std::string id = bundle && bundle->bundleId ? *bundle->bundleId : std::string(query);
      return Resolution{AppEntry{appName(*path, bundle), id, *path}, {}};
    }
  }

  std::vector<AppEntry> entries = installedApps(ctx);
  for (const RunningApp& a : runningApps(d)) {
    if (!a.bundlePath || !a.bundleId) continue;
    bool known = std::any_of(entries.begin(), entries.end(),
                             [&](const AppEntry& e) { return EqualFold(e.bundleId, *a.bundleId); });
    if (known) continue;
    entries.push_back(AppEntry{a.name.value_or(fileStem(*a.bundlePath)), *a.bundleId, *a.bundlePath});
  }

  std::string lowerQ = Lower(q);
  auto exact = [&](const AppEntry& e) {
    return folded(e.name) == q || folded(fileName(e.url)) == q || EqualFold(query, e.bundleId);
  };
  auto prefix = [&](const AppEntry& e) { return folded(e.name).rfind(q, 0) == 0; };
  auto inside = [&](const AppEntry& e) { return contains(folded(e.name), q) || contains(Lower(e.bundleId), lowerQ); };
  for (const auto& test : {std::function<bool(const AppEntry&)>(exact), std::function<bool(const AppEntry&)>(prefix),
                           std::function<bool(const AppEntry&)>(inside)}) {
    std::vector<AppEntry> kept;
    for (const AppEntry& e : entries) {
      if (test(e)) kept.push_back(e);
    }
    if (kept.empty()) continue;
    if (kept.size() == 1) return Resolution{kept.front(), {}};
    if (kept.size() > kMaxCandidates) kept.resize(kMaxCandidates);
    return Resolution{std::nullopt, std::move(kept)};
  }
  return Resolution{};
}

Reply listApps(Context& ctx, const Command& c) {
  struct Row {
    std::string name, bundleId;
    bool running;
  };
  std::vector<RunningApp> running = runningApps(ctx.desktop);
  std::vector<std::string> runningIds;
  for (const RunningApp& a : running) runningIds.push_back(Lower(a.bundleId.value_or("")));
  auto isRunning = [&](const std::string& id) {
    return std::find(runningIds.begin(), runningIds.end(), Lower(id)) != runningIds.end();
  };

  std::vector<Row> rows;
  for (const AppEntry& e : installedApps(ctx)) rows.push_back(Row{e.name, e.bundleId, isRunning(e.bundleId)});
  std::vector<std::string> listed;
  for (const Row& r : rows) listed.push_back(Lower(r.bundleId));
  for (const RunningApp& a : running) {
    std::string id = a.bundleId.value_or("");
    if (std::find(listed.begin(), listed.end(), Lower(id)) != listed.end()) continue;
    rows.push_back(Row{a.name.value_or(id), id, true});
  }

  std::string q = folded(c.query.value_or(""));
  std::string lowerQ = Lower(q);
  bool runningOnly = c.runningOnly.value_or(false);
  std::vector<Row> kept;
  for (Row& r : rows) {
    if (runningOnly && !r.running) continue;
    if (!q.empty() && !contains(folded(r.name), q) && !contains(Lower(r.bundleId), lowerQ)) continue;
    kept.push_back(std::move(r));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Row& a, const Row& b) { return nameLess(a.name, b.name); });

  Reply list = Reply::array();
  for (const Row& r : kept) {
    Reply row = Reply::object();
    row["name"] = r.name;
    row["bundle_id"] = r.bundleId;
    row["running"] = r.running;
    list.push_back(std::move(row));
  }
  Reply reply = Ok();
  reply["apps"] = std::move(list);
  return reply;
}

Reply facts(Desktop& d) {
  Reply reply = Ok();
  if (auto path = d.defaultBrowserPath()) reply["default_browser"] = appName(*path, d.openBundle(*path));
  if (auto sources = d.keyboardSources()) {
    Reply names = Reply::array();
    for (const auto& s : *sources) {
      if (s) names.push_back(*s);
    }
    reply["keyboards"] = std::move(names);
  }
  return reply;
}

}  // namespace input

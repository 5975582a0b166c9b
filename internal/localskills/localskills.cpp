/*
 * Lists the skill folders people made, keeps the records of copies set aside in a JSON state file,
 * and moves those copies back on restore. Apply and Restore both begin with loadState and then
 * reconcile. reconcile drops records whose copy is gone or whose path repeats, and rewrites the
 * file only when it dropped one. scan walks the skills folder, skipping the organization's names,
 * and hashes each SKILL.md through fileDigest. Apply merges the scan with the held records, sorts
 * the result and cuts it at kListed. Restore checks each record with usable before renaming it,
 * then saves every record that stayed.
 */
#include "internal/localskills/localskills.h"

#include <sys/stat.h>

#include <algorithm>

#include "internal/atomicfile/atomicfile.h"
#include "internal/cryptox/cryptox.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/secrets/secrets.h"

namespace localskills {
namespace {

// A SKILL.md is text; a link to something endless must not stall the step.
constexpr size_t kSkillFileCap = 16 << 20;

// Empty or whitespace-only text counts as blank, so a state file holding only "  \n" reads as no
// records rather than as a parse error.
bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A record restore may act on: one plain name, and a real folder (not a
// link) inside the held-skills folder.
bool usable(const Held& h, const std::string& held_dir) {
  // Rejects names that would not stay one plain entry when joined to the skills folder: "", ".",
  // "..", anything with a slash, and embedded NULs, which a system call would cut short.
  if (h.Name.empty() || h.Name == "." || h.Name == ".." || h.Name.find('/') != std::string::npos ||
      h.Name.find('\0') != std::string::npos || h.Path.find('\0') != std::string::npos) {
    return false;
  }
  std::string clean = osfs::Clean(h.Path);
  std::string root = osfs::Clean(held_dir) + "/";
  // The cleaned path must start with held_dir plus a slash and be longer than that prefix. So
  // held_dir itself and a sibling such as held-skills2 fail. Cleaning first folds "..", so
  // held/../../x is judged by where it really points.
  if (clean.rfind(root, 0) != 0 || clean.size() == root.size()) return false;
  auto [info, err] = osfs::Lstat(clean);
  // Lstat does not follow links, so a symlink inside held_dir fails S_ISDIR even when its target
  // is a folder.
  return !err && S_ISDIR(info.mode);
}

}  // namespace

// The words and their order are the write guard's.
Mode Parse(std::string_view text) { return secrets::Parse(text); }

Mode Stricter(std::string_view a, std::string_view b) { return secrets::Stricter(a, b); }

errs::Result<std::vector<Held>> loadState(const std::string& path) {
  auto [text, err] = atomicfile::ReadFile(path, atomicfile::kStateFileCap);
  // A missing state file means nothing is held. Any other read error goes back to the caller.
  if (err.Is(osfs::ErrNotExist)) return std::vector<Held>{};
  if (err) return err;
  if (isBlank(text)) return std::vector<Held>{};
  heldState s;
  if (auto derr = jsonx::Unmarshal(text, s)) return errs::Errorf("%s is unreadable: %w", path, derr);
  return s.Items;
}

errs::Error save(const std::string& path, const std::vector<Held>& held) {
  if (auto err = osfs::MkdirAll(osfs::Dir(path), 0700)) return err;
  auto [text, err] = jsonx::Marshal(heldState{held}, {.indent = true});
  if (err) return err;
  return atomicfile::WriteMode(path, text + "\n", 0600);
}

// Keeps the first record for each path and drops any whose path Lstat cannot see; a dangling link
// still counts as present. Example: the records kept, gone, and twice (pointing at kept's path)
// yield only kept. A failed save still returns the kept list along with the error.
errs::Result<std::vector<Held>> reconcile(const std::string& path, std::vector<Held> held) {
  std::vector<Held> kept;
  std::set<std::string> seen;
  for (auto& h : held) {
    if (!seen.insert(h.Path).second || !osfs::Lstat(h.Path).ok()) continue;
    kept.push_back(std::move(h));
  }
  if (kept.size() == held.size()) return kept;
  errs::Error err = save(path, kept);
  return {kept, err};
}

// Reads at most kSkillFileCap bytes. When the read fails, no digest is produced and the caller
// keeps an empty Sha256.
errs::Result<std::string> fileDigest(const std::string& path) {
  auto [data, err] = atomicfile::ReadFile(path, kSkillFileCap);
  if (err) return err;
  return cryptox::Sha256Hex(data);
}

errs::Result<scanned> scan(const std::string& dir, const std::set<std::string>& names) {
  auto [entries, err] = osfs::ReadDir(dir);
  if (err) return err;
  scanned out;
  for (const auto& n : entries) {
    // Hidden entries and the organization's names are skipped before any disk access.
    if (n[0] == '.' || names.count(n)) continue;
    std::string folder = osfs::Join(dir, n);
    // Stat follows links, so a linked folder counts as a skill folder. The SKILL.md check below
    // uses Lstat, so any entry with that name lists the skill, even a link whose target cannot be
    // read.
    auto [info, serr] = osfs::Stat(folder);
    if (serr || !S_ISDIR(info.mode)) continue;
    std::string skill_md = osfs::Join(folder, "SKILL.md");
    if (!osfs::Lstat(skill_md).ok()) continue;
    auto [sum, derr] = fileDigest(skill_md);
    // An unreadable SKILL.md still lists the skill with an empty digest, and leaves a note the
    // caller may count as a problem.
    if (derr) out.notes.push_back(format::Sprintf("could not read %s/SKILL.md: %s", n, derr.Text()));
    out.skills.push_back(Skill{n, sum, false});
  }
  return out;
}

Run Apply(const Folders& p) {
  Run r{Parse(p.Rule), "ok", {}, 0, 0, ""};
  auto [held, lerr] = loadState(p.StatePath);
  if (lerr) {
    r.Status = "failed";
    r.Message = lerr.Text();
    return r;
  }
  std::vector<std::string> problems;
  auto [kept, rerr] = reconcile(p.StatePath, std::move(held));
  if (rerr) problems.push_back(rerr.Text());
  // Under allow with no organization names, the folder is not scanned at all and only held records
  // are listed. Scan notes count as problems only under report or block.
  if (!(r.Mode == "allow" && p.Names.empty())) {
    auto [found, serr] = scan(p.Dir, p.Names);
    // A missing skills folder is no problem.
    if (serr && !serr.Is(osfs::ErrNotExist)) problems.push_back(serr.Text());
    if (r.Mode != "allow") problems.insert(problems.end(), found.notes.begin(), found.notes.end());
    r.Skills = std::move(found.skills);
  }
  for (const auto& h : kept) {
    r.Skills.push_back(Skill{h.Name, h.Sha256, true});
    ++r.HeldCount;
  }
  // stable_sort keeps a scanned entry ahead of a held entry with the same name.
  std::stable_sort(r.Skills.begin(), r.Skills.end(), [](const Skill& a, const Skill& b) { return a.Name < b.Name; });
  // Count is taken before the cut: 60 found gives Count 60 with 50 listed.
  r.Count = static_cast<int64_t>(r.Skills.size());
  if (r.Skills.size() > kListed) r.Skills.resize(kListed);
  if (!problems.empty()) {
    r.Status = "failed";
    r.Message = format::JoinWords(problems, "; ");
  }
  return r;
}

errs::Result<Restored> Restore(const Folders& p) {
  auto [held, lerr] = loadState(p.StatePath);
  if (lerr) return lerr;
  auto [kept, rerr] = reconcile(p.StatePath, std::move(held));
  // A failed save during reconcile ends the restore here, whereas Apply only reports it.
  if (rerr) return rerr;
  Restored out;
  // Returns a count of zero without rewriting the state file.
  if (kept.empty()) return out;
  std::vector<Held> stayed;
  std::vector<std::string> problems;
  for (const auto& h : kept) {
    if (!usable(h, p.HeldDir)) {
      out.notes.push_back(format::Sprintf("%q stays set aside: its record does not name a skill folder in %s",
                                          h.Name, p.HeldDir));
      stayed.push_back(h);
      continue;
    }
    std::string target = osfs::Join(p.Dir, h.Name);
    // Any entry at the target, even a dangling link, keeps the record held.
    if (osfs::Lstat(target).ok()) {
      out.notes.push_back(format::Sprintf("%s stays set aside: a skill with that name exists again", h.Name));
      stayed.push_back(h);
      continue;
    }
    if (auto err = osfs::MkdirAll(p.Dir, 0755)) {
      problems.push_back(err.Text());
      stayed.push_back(h);
      continue;
    }
    // Never replaces, not even an empty folder made meanwhile.
    if (auto err = osfs::RenameNoReplace(osfs::Clean(h.Path), target)) {
      problems.push_back(format::Sprintf("could not put %s back: %s", h.Name, err.Text()));
      stayed.push_back(h);
    }
  }
  // Every record that did not move is saved back, including unusable ones, so a later run can try
  // again. The count is the kept records minus those that stayed.
  if (auto err = save(p.StatePath, stayed)) problems.push_back(err.Text());
  out.count = static_cast<int64_t>(kept.size() - stayed.size());
  // The problems come back together with the partial outcome.
  if (!problems.empty()) return {out, errs::Error::New(format::JoinWords(problems, "; "))};
  return out;
}

// Hashes one line per non-hidden real folder (links are skipped): its name, then SKILL.md's size
// and mtime in nanoseconds, or "-" when that file is missing. Lines follow ReadDir's order.
// Changing other files leaves the result unchanged.
std::string Fingerprint(const std::string& dir) {
  auto [entries, err] = osfs::ReadDir(dir);
  if (err) return "none";
  cryptox::Sha256Stream h;
  for (const auto& n : entries) {
    if (n[0] == '.') continue;
    auto [info, lerr] = osfs::Lstat(osfs::Join(dir, n));
    if (lerr || !S_ISDIR(info.mode)) continue;
    auto [md, serr] = osfs::Stat(osfs::Join(osfs::Join(dir, n), "SKILL.md"));
    std::string line = n + "|";
    if (serr) {
      line += "-";
    } else {
      line += format::Sprintf("%d|%d", md.size, md.mtime.sec * 1000000000LL + md.mtime.nsec);
    }
    h.Update(line + "\n");
  }
  // The first 16 hex digits, that is 64 bits of the SHA-256.
  return h.HexDigest().substr(0, 16);
}

errs::Result<std::set<std::string>> QuorlinOwned(const std::string& state_path) {
  auto [text, err] = atomicfile::ReadFile(state_path, atomicfile::kStateFileCap);
  if (err.Is(osfs::ErrNotExist)) return std::set<std::string>{};
  if (err) return err;
  auto [v, perr] = jsonx::Parse(text);
  // The text must be an object whose "skills" member is also an object. "[]", "{}" and a skills
  // array all fail like a parse error.
  if (!perr && !(v.is_object() && v.contains("skills") && v["skills"].is_object())) {
    perr = errs::Error::New("no skills object");
  }
  if (perr) return errs::Errorf("%s is unreadable: %w", state_path, perr);
  std::set<std::string> names;
  // Each key gains the fixed prefix, so "b-2" becomes the prefixed folder name of that skill.
  for (const auto& [slug, _] : v["skills"].items()) names.insert("tolvane-" + slug);
  return names;
}

}  // namespace localskills

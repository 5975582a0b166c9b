// Writing, checking and removing the organization's skill folders.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "internal/atomicfile/atomicfile.h"
#include "internal/cryptox/cryptox.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/skills/skills.h"

namespace skills {
namespace {

// What one digest reads at most: a skill is text, and a link to something
// endless must not stall the pass.
constexpr size_t kDigestCap = 16 << 20;
constexpr auto kLeftoverAge = std::chrono::minutes(10);

std::string folderOf(const std::string& dir, const std::string& slug) {
  return osfs::Join(dir, std::string(kPrefix) + slug);
}

// Every non-folder entry below `dir`, relative to it.
errs::Error walk(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
  auto [names, err] = osfs::ReadDir(rel.empty() ? dir : osfs::Join(dir, rel));
  if (err) return err;
  for (const auto& n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    auto [info, lerr] = osfs::Lstat(osfs::Join(dir, r));
    if (lerr) return lerr;
    if (S_ISDIR(info.mode)) {
      if (auto werr = walk(dir, r, out)) return werr;
    } else {
      out.push_back(r);
    }
  }
  return {};
}

// The content of a regular file (a link is followed), within `budget`.
errs::Error readInto(const std::string& path, size_t& budget, cryptox::Sha256Stream& h) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return osfs::FromErrno("open", path, errno);
  struct stat st {};
  errs::Error err;
  if (::fstat(fd, &st) != 0) {
    err = osfs::FromErrno("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = errs::Errorf("%s: %w", path, atomicfile::ErrNotRegular);
  } else {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = osfs::FromErrno("read", path, errno);
        break;
      }
      if (n == 0) break;
      if (static_cast<size_t>(n) > budget) {
        err = errs::Errorf("%s: %w", path, atomicfile::ErrTooLarge);
        break;
      }
      budget -= static_cast<size_t>(n);
      h.Update(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  ::close(fd);
  return err;
}

errs::Error writeFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return osfs::FromErrno("open", path, errno);
  errs::Error err = atomicfile::WriteAll(fd, content, path);
  if (::close(fd) != 0 && !err) err = osfs::FromErrno("close", path, errno);
  return err;
}

// Puts `tmp` in place at `target`, where something already is; what was
// there ends up at the returned name, to be removed.
errs::Result<std::string> swapIn(const std::string& dir, const std::string& tmp, const std::string& target) {
  // One step, so a tool reading the folder never finds it missing.
  errs::Error err = osfs::RenameExchange(tmp, target);
  if (!err) return tmp;
  if (err.Is(osfs::ErrNotExist)) return err;
  // A file system that cannot exchange: two renames.
  auto [suffix, rerr] = randomSuffix();
  if (rerr) return rerr;
  std::string old = osfs::Join(dir, std::string(kOldPrefix) + suffix);
  if (auto e = osfs::RenameNoReplace(target, old)) return e;
  if (auto e = osfs::RenameNoReplace(tmp, target)) {
    errs::Ignore(osfs::RenameNoReplace(old, target));
    return e;
  }
  return old;
}

// The record `write` would make for the skill, computed in memory; none
// when a path is unsafe or the skill has no files.
std::optional<Owned> digestOf(const Skill& skill) {
  if (skill.Files.empty()) return std::nullopt;
  std::map<std::string, const std::string*> files;  // a later file of one path wins, as on disk
  for (const auto& f : skill.Files) {
    auto clean = safePath(f.Path);
    if (!clean) return std::nullopt;
    files[*clean] = &f.Content;
  }
  cryptox::Sha256Stream h;
  std::vector<std::string> paths;
  for (const auto& [path, content] : files) {
    h.Update(path);
    h.Update(std::string_view("\0", 1));
    h.Update(*content);
    h.Update(std::string_view("\0", 1));
    paths.push_back(path);
  }
  return Owned{skill.Sha, h.HexDigest(), paths, skill.Name};
}

#ifdef TOLVANE_TEST_HOOKS
// Tests stop a write with its folder in place and the old copy and the
// state not yet dealt with, or a removal with the folder set aside and not
// yet deleted, to kill it there: the file named by
// TOLVANE_TEST_SKILLS_PAUSE is created and the process sleeps.
void pauseInPlace() {
  auto marker = platform::Getenv("TOLVANE_TEST_SKILLS_PAUSE");
  if (!marker || marker->empty()) return;
  errs::Ignore(atomicfile::WriteMode(*marker, "", 0600));
  std::this_thread::sleep_for(std::chrono::seconds(30));
}
#endif

// Takes a skill's folder away under its name in one step: it is renamed
// aside first, so a deletion cut short leaves no half folder where the tool
// looks (the sweep removes what stays aside). Gone already is removed.
errs::Error removeFolder(const std::string& dir, const std::string& slug) {
  std::string folder = folderOf(dir, slug);
  auto [suffix, rerr] = randomSuffix();
  if (rerr) return rerr;
  std::string aside = osfs::Join(dir, std::string(kOldPrefix) + suffix);
  if (auto err = osfs::RenameNoReplace(folder, aside)) return err.Is(osfs::ErrNotExist) ? errs::Error() : err;
#ifdef TOLVANE_TEST_HOOKS
  pauseInPlace();
#endif
  errs::Ignore(osfs::RemoveAll(aside));
  return {};
}

std::string joinSorted(std::vector<std::string> items, std::string_view sep) {
  std::sort(items.begin(), items.end());
  return format::JoinWords(items, sep);
}

}  // namespace

std::optional<std::string> safePath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos || path.front() == '/' ||
      path.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string clean = osfs::Clean(path);
  if (clean == "." || clean == ".." || clean.rfind("../", 0) == 0) return std::nullopt;
  return clean;
}

errs::Result<std::string> digestOnDisk(const std::string& dir) {
  std::vector<std::string> paths;
  if (auto err = walk(dir, "", paths)) return err;
  std::sort(paths.begin(), paths.end());
  cryptox::Sha256Stream h;
  size_t budget = kDigestCap;
  for (const auto& p : paths) {
    h.Update(p);
    h.Update(std::string_view("\0", 1));
    if (auto err = readInto(osfs::Join(dir, p), budget, h)) return err;
    h.Update(std::string_view("\0", 1));
  }
  return h.HexDigest();
}

errs::Result<std::string> randomSuffix() {
  auto [b, err] = cryptox::RandomBytes(6);
  if (err) return err;
  return cryptox::Hex(b);
}

errs::Result<Owned> write(const std::string& dir, const Skill& skill) {
  if (skill.Files.empty()) return errs::Error::New("the skill has no files");
  auto [suffix, rerr] = randomSuffix();
  if (rerr) return rerr;
  std::string tmp = osfs::Join(dir, std::string(kTmpPrefix) + suffix);
  if (::mkdir(tmp.c_str(), 0700) != 0) return osfs::FromErrno("mkdir", tmp, errno);
  bool placed = false;
  struct cleanup {
    const std::string& tmp;
    const bool& placed;
    ~cleanup() {
      if (!placed) errs::Ignore(osfs::RemoveAll(tmp));
    }
  } at_end{tmp, placed};

  std::vector<std::string> paths;
  for (const auto& f : skill.Files) {
    auto clean = safePath(f.Path);
    if (!clean) return errs::Errorf("unsafe file path %q", f.Path);
    std::string full = osfs::Join(tmp, *clean);
    if (auto err = osfs::MkdirAll(osfs::Dir(full), 0755)) return err;
    if (auto err = writeFile(full, f.Content)) return err;
    paths.push_back(*clean);
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  auto [digest, derr] = digestOnDisk(tmp);
  if (derr) return derr;

  std::string target = folderOf(dir, skill.Slug);
  std::string old;
  if (osfs::Lstat(target).ok()) {
    auto [gone, serr] = swapIn(dir, tmp, target);
    if (serr) return serr;
    old = gone;
  } else if (auto err = osfs::RenameNoReplace(tmp, target)) {
    return err;
  }
  placed = true;
#ifdef TOLVANE_TEST_HOOKS
  pauseInPlace();
#endif
  if (!old.empty()) errs::Ignore(osfs::RemoveAll(old));
  return Owned{skill.Sha, digest, paths, skill.Name};
}

void sweep(const std::string& dir, const timeutil::Time& now) {
  auto [names, err] = osfs::ReadDir(dir);
  if (err) return;
  for (const auto& n : names) {
    if (n.rfind(kTmpPrefix, 0) != 0 && n.rfind(kOldPrefix, 0) != 0) continue;
    std::string path = osfs::Join(dir, n);
    auto [info, lerr] = osfs::Lstat(path);
    // A younger one may be another pass's write in progress.
    if (lerr || now.Sub(info.mtime) < kLeftoverAge) continue;
    errs::Ignore(osfs::RemoveAll(path));
  }
}

bool Intact(const std::string& dir, const State& s) {
  for (const auto& [slug, o] : s.Skills) {
    auto [digest, err] = digestOnDisk(folderOf(dir, slug));
    if (err || digest != o.Digest) return false;
  }
  return true;
}

Outcome Off(const std::string& dir, const std::string& state_path, const State& s, const std::string& word) {
  sweep(dir, timeutil::SystemNow());
  State next{"", s.Off, {}};
  std::vector<std::string> failed;
  for (const auto& [slug, o] : s.Skills) {
    if (removeFolder(dir, slug)) {
      failed.push_back(slug);
      next.Skills[slug] = o;
    }
  }
  if (auto err = saveState(state_path, next)) {
    return {"failed", 0, {}, "could not save the skills state: " + err.Text()};
  }
  if (!failed.empty()) return {"failed", 0, {}, "could not remove " + joinSorted(failed, ", ")};
  return {word, 0, {}, ""};
}

Outcome Apply(const std::string& dir, const std::string& state_path, const State& s, const Answer& a,
              const std::string& etag) {
  if (!a.SyncSkills.value_or(false)) {
    Outcome r = Off(dir, state_path, s, "off");
    if (r.Status != "off") return r;
    if (auto err = saveState(state_path, State{etag, true, {}})) {
      return {"failed", 0, {}, "could not save the skills state: " + err.Text()};
    }
    return r;
  }
  if (auto err = osfs::MkdirAll(dir, 0755)) return {"failed", 0, {}, "could not create " + dir + ": " + err.Text()};
  sweep(dir, timeutil::SystemNow());

  std::vector<std::string> problems, notes;
  std::map<std::string, const Skill*> wanted;
  for (const auto& sk : a.Skills) {
    if (!validSlug(sk.Slug)) {
      notes.push_back(format::Sprintf("a skill with an unusable name %q", sk.Slug));
      continue;
    }
    wanted[sk.Slug] = &sk;
  }

  State next{"", false, {}};
  for (const auto& [slug, sk] : wanted) {
    std::string folder = folderOf(dir, slug);
    auto rec = s.Skills.find(slug);
    bool owned = rec != s.Skills.end();
    if (sk->Held) {
      if (owned) next.Skills[slug] = rec->second;
      continue;
    }
    if (owned && rec->second.Sha == sk->Sha) {
      auto [digest, err] = digestOnDisk(folder);
      if (!err && digest == rec->second.Digest) {
        next.Skills[slug] = rec->second;
        continue;
      }
    }
    if (!owned && osfs::Lstat(folder).ok()) {
      // A write killed between putting the folder in place and saving the
      // state left it unrecorded: exactly what this skill would write is
      // taken back as ours.
      if (auto want = digestOf(*sk); want && S_ISDIR(osfs::Lstat(folder).value.mode)) {
        auto [digest, err] = digestOnDisk(folder);
        if (!err && digest == want->Digest) {
          next.Skills[slug] = std::move(*want);
          continue;
        }
      }
      // What a person or another program put there is never replaced.
      notes.push_back(format::Sprintf("%s%s, which already exists and was not made by tolvane-quorlin", kPrefix,
                                      slug));
      continue;
    }
    std::optional<std::string> unsafe;
    if (sk->Files.empty()) unsafe = "(no files)";
    for (const auto& f : sk->Files) {
      if (!safePath(f.Path)) {
        unsafe = f.Path;
        break;
      }
    }
    if (unsafe) {
      notes.push_back(format::Sprintf("%s, whose file %q is not inside its folder", sk->Name, *unsafe));
      if (owned) next.Skills[slug] = rec->second;
      continue;
    }
    auto [written, err] = write(dir, *sk);
    if (err) {
      problems.push_back(format::Sprintf("%s: %s", sk->Name, err.Text()));
      if (owned) next.Skills[slug] = rec->second;
      continue;
    }
    next.Skills[slug] = std::move(written);
  }
  for (const auto& [slug, o] : s.Skills) {
    if (wanted.count(slug)) continue;
    if (auto err = removeFolder(dir, slug)) {
      problems.push_back(format::Sprintf("could not remove %s%s: %s", kPrefix, slug, err.Text()));
      next.Skills[slug] = o;
    }
  }

  // With problems the next pass fetches the whole answer again.
  if (problems.empty()) next.Etag = etag;
  if (auto err = saveState(state_path, next)) {
    return {"failed", 0, {}, "could not save the skills state: " + err.Text()};
  }
  Outcome r{"synced", static_cast<int64_t>(next.Skills.size()), OwnedNames(next), ""};
  std::sort(problems.begin(), problems.end());
  std::sort(notes.begin(), notes.end());
  if (!problems.empty()) {
    r.Status = "failed";
    problems.insert(problems.end(), notes.begin(), notes.end());
    r.Message = format::JoinWords(problems, "; ");
  } else if (!notes.empty()) {
    r.Message = "skipped " + format::JoinWords(notes, "; ");
  }
  return r;
}

}  // namespace skills

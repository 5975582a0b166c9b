/*
 * Works out the organization's rules from the signed policy copies in each person's home.
 * ResolveOrgRule lists the homes, reads each copy with readPolicyFile, passes its text to the
 * caller's verify function and merges the result into the record that loadState read from the
 * machine state file. People are keyed by audience and subject; saveState rewrites the record only
 * when something changed. The per-person rules are then combined by rule(), which drops anyone not
 * seen in the last 30 days.
 */
#include "internal/managed/orgrule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "internal/buildinfo/buildinfo.h"
#include "internal/format/format.h"
#include "internal/jsonx/record.h"
#include "internal/managed/managed.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/secrets/secrets.h"

namespace managed {

namespace {

// Thirty days; a person last seen longer ago than this stops counting and is dropped from the
// record.
constexpr auto kForget = std::chrono::hours(24 * 30);
// How stale "seen" may get before an unchanged copy rewrites the record; this keeps the file from
// being written on every run.
constexpr auto kRefresh = std::chrono::hours(1);
// 64 KiB; a copy of exactly this size is accepted and one byte more is refused.
constexpr size_t kPolicyCap = 64 << 10;

// Order of strictness: "enforce" 2, "report" 1, anything else 0, so unknown words rank as "allow".
int rank(std::string_view r) { return r == "enforce" ? 2 : r == "report" ? 1 : 0; }

// Closes a descriptor at the end of its scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Stored times get a zero offset, so the record always holds UTC timestamps ending in "Z".
timeutil::Time utc(timeutil::Time t) {
  t.offset = 0;
  return t;
}

}  // namespace

std::string parseRule(std::string_view text) {
  std::string w = format::Lower(format::Trim(text));
  return w == "report" || w == "enforce" ? w : "allow";
}

// Both sides are normalized first; on equal rank `a` wins, which gives the same word either way.
// For example "weird" and "Enforce" give "enforce".
std::string stricter(std::string_view a, std::string_view b) {
  std::string pa = parseRule(a), pb = parseRule(b);
  return rank(pb) > rank(pa) ? pb : pa;
}

std::string userConfigDir(const std::string& home) { return osfs::Join(home, "Library/Application Support"); }

std::string PolicyFile(const std::string& home) {
  return osfs::Join(osfs::Join(userConfigDir(home), buildinfo::BinaryName()), "policy.jws");
}

errs::Result<std::string> readPolicyFile(const std::string& home, const std::string& path) {
  const std::string h = osfs::Clean(home);
  const std::string dir = osfs::Dir(path);
  // Comparing with home + "/" stops a sibling such as /Users/adam from passing for /Users/ada.
  if (dir != h && !format::HasPrefix(dir, h + "/")) return errs::Errorf("%s is not inside %s", path, h);
  // Every step opens relative to the folder before it, so a folder swapped
  // for a link between a check and an open is never followed.
  Fd cur{::open(h.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (cur.fd < 0) return osfs::FromErrno("open", h, errno);
  // The home's owner, taken from the open descriptor, is what the copy's owner must match below.
  struct stat hst {};
  if (::fstat(cur.fd, &hst) != 0) return osfs::FromErrno("stat", h, errno);
  std::string walked = h;
  // `rest` is the part of the folder path below the home; each turn takes one name off it,
  // skipping repeated slashes.
  for (std::string_view rest = std::string_view(dir).substr(h.size()); !rest.empty();) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) break;
    size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    walked += "/" + name;
    struct stat st {};
    if (::fstatat(cur.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return osfs::FromErrno("lstat", walked, errno);
    // Anything that is not a folder is refused here, with the same message whether it is a link or
    // a plain file.
    if (!S_ISDIR(st.st_mode)) return errs::Error::New("a folder on the way is a link");
    // O_NOFOLLOW repeats the check at open time: if the name was swapped for a link after fstatat,
    // the open fails with ELOOP or ENOTDIR instead of following it.
    int next = ::openat(cur.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return errs::Error::New("a folder on the way is a link");
      return osfs::FromErrno("open", walked, errno);
    }
    ::close(cur.fd);
    cur.fd = next;
  }
  // O_NONBLOCK keeps a FIFO from stalling the open; the S_ISREG test below then refuses it.
  Fd file{::openat(cur.fd, osfs::Base(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return osfs::FromErrno("open", path, errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return errs::Error::New("not a regular file");
  // A hard link to another account's file has that account as owner.
  if (st.st_uid != hst.st_uid) return errs::Error::New("not owned by the home's owner");
  std::string data;
  char buf[16384];
  // Reading stops once the data passes the cap, so at most the cap plus one buffer is held; a file
  // of exactly the cap is read to EOF and kept.
  while (data.size() <= kPolicyCap) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osfs::FromErrno("read", path, errno);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (data.size() > kPolicyCap) return errs::Error::New("too large");
  return std::string(format::Trim(data));
}

std::vector<std::string> homes(const std::string& root) {
  // Compared in lower case, so "Shared", "Guest" and "Default User" are all skipped.
  static const char* kSkipped[] = {"shared", "public", "default", "default user", "all users", "guest"};
  const std::string users = underRoot(root, platform::kUsers);
  std::vector<std::string> out;
  auto [names, err] = osfs::ReadDir(users);
  // An unreadable or missing users folder gives no homes, not an error.
  if (err) return out;
  for (const std::string& name : names) {
    // Hidden entries (every Mac has /Users/.localized) are nobody's home.
    if (format::HasPrefix(name, ".")) continue;
    std::string lower = format::Lower(name);
    if (std::find(std::begin(kSkipped), std::end(kSkipped), lower) != std::end(kSkipped)) continue;
    // Entries are not checked for being folders; a plain file here fails later when its policy
    // copy is opened.
    out.push_back(osfs::Join(users, name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

OrgRule orgState::rule(const timeutil::Time& now) const {
  OrgRule r;
  for (const auto& [key, p] : People) {
    // The cut-off is strict: a person seen exactly 30 days ago still counts.
    if (now.Sub(p.Seen) > kForget) continue;
    r.PeopleSeen++;
    r.Rule = stricter(r.Rule, p.Rule);
    r.Secrets = secrets::Stricter(r.Secrets, secrets::Parse(p.Secrets));
    r.Skills = secrets::Stricter(r.Skills, secrets::Parse(p.Skills));
  }
  return r;
}

std::string statePath(const std::string& root) {
  return underRoot(root, osfs::Join(StateDir(), "managed-state.json"));
}

orgState loadState(const std::string& root, const std::string& server) {
  orgState empty;
  MachineFile f = readMachineFile(root, statePath(root));
  // Without a fake root only root's own record counts.
  if (!f.regular || (root.empty() && !f.trusted)) return empty;
  orgState s;
  // A record that does not parse, or that was written for a different server, is treated as no
  // record at all.
  if (jsonx::Unmarshal(f.data, s) || s.Server != server) return empty;
  return s;
}

errs::Error saveState(const std::string& root, const std::string& server,
                      const std::map<std::string, personRecord>& people) {
  const std::string path = statePath(root);
  // The folder chain is checked before any missing folder is made, so nothing is created through a
  // folder another account can change.
  if (auto err = machineFolderSafe(root, osfs::Dir(path))) return err;
  if (auto err = makeMachineDirs(osfs::Dir(path))) return err;
  orgState s{server, people};
  auto [text, err] = jsonx::Marshal(s, jsonx::WriteOptions{.indent = true});
  if (err) return err;
  return writeMode(path, text + "\n", 0644);
}

OrgRule RecordedOrgRule(const std::string& root, const std::string& server, const timeutil::Time& now) {
  return loadState(root, server).rule(now);
}

errs::Error ForgetOrgRules(const std::string& root) {
  const std::string path = statePath(root);
  // Any lstat failure, not only a missing file, counts as nothing to remove.
  if (!osfs::Lstat(path).ok()) return {};
  // Root removes only where it would write: a folder on the way that a
  // person controls would point the removal into their files.
  if (auto err = machineFolderSafe(root, osfs::Dir(path))) return err;
  // A file that vanished between the lstat and the removal is not an error.
  if (auto err = osfs::Remove(path); err && !err.Is(osfs::ErrNotExist)) return err;
  return {};
}

OrgRule ResolveOrgRule(const std::string& root, const std::string& server, const VerifyFunc& verify,
                       const timeutil::Time& now) {
  // People not found this run keep their record until they age out below, so one missing copy does
  // not drop a rule at once.
  std::map<std::string, personRecord> people = loadState(root, server).People;
  bool changed = false;
  std::vector<std::string> notes;
  for (const std::string& home : homes(root)) {
    const std::string path = PolicyFile(home);
    auto [text, rerr] = readPolicyFile(home, path);
    if (rerr) {
      // A missing copy is normal and silent; other read failures are reported as "skipped".
      if (!rerr.Is(osfs::ErrNotExist)) notes.push_back("skipped " + path + ": " + rerr.Text());
      continue;
    }
    auto [v, verr] = verify(text);
    if (verr) {
      // Only signature and readability failures are noted; other verify errors, such as an expired
      // policy, skip the copy without a note.
      if (verr.Is(policy::ErrBadSignature) || verr.Is(policy::ErrUnreadable)) {
        notes.push_back("ignored " + path + ": " + verr.Text());
      }
      continue;
    }
    // Without both an audience and a subject there is no key, so the copy is ignored.
    if (v.Audience.empty() || v.Subject.empty()) continue;
    const std::string key = v.Audience + "/" + v.Subject;
    auto found = people.find(key);
    const std::string sec = secrets::Parse(v.Policy.SecretsOnDisk), skills = secrets::Parse(v.Policy.LocalSkills);
    if (found != people.end()) {
      personRecord& p = found->second;
      // A copy issued before the recorded one is refused, so an old copy put back into a home
      // cannot relax a newer rule.
      if (v.IssuedAt.Before(p.Issued)) {
        notes.push_back("ignored " + path + ": older than the policy recorded for that person");
        continue;
      }
      if (v.IssuedAt.Equal(p.Issued)) {
        // Same issuance: a record lacking the keys or skills rule gets both filled in; the MCP
        // rule stays as recorded.
        if (p.Secrets.empty() || p.Skills.empty()) {
          p.Secrets = sec;
          p.Skills = skills;
          p.Seen = utc(now);
          changed = true;
        } else if (now.Sub(p.Seen) > kRefresh) {
          p.Seen = utc(now);
          changed = true;
        }
        continue;
      }
    }
    // A new person, or a newer issuance, replaces the whole record.
    people[key] = personRecord{v.Audience, v.Subject, parseRule(v.Policy.McpServers), sec, skills,
                               utc(v.IssuedAt), utc(now)};
    changed = true;
  }
  for (auto it = people.begin(); it != people.end();) {
    if (now.Sub(it->second.Seen) > kForget) {
      it = people.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed) {
    // A failed write is reported as a note; the rule below is still computed from the in-memory
    // records.
    if (auto err = saveState(root, server, people)) {
      notes.push_back("could not record the organization's rule: " + err.Text());
    }
  }
  // For example ada with "report" and bob with "enforce" and skills "block" give Rule "enforce",
  // Secrets "report", Skills "block" and PeopleSeen 2.
  OrgRule r = orgState{server, people}.rule(now);
  r.Notes = std::move(notes);
  return r;
}

}  // namespace managed

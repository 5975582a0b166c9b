// The scan of the AI tools' files for keys. The files belong to running
// tools and may change, move or be swapped for a link or a pipe at any
// moment, so each one is opened without blocking and judged by what the
// open descriptor is, never by an earlier look at its path.
#include "internal/secrets/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include <re2/re2.h>

#include "internal/atomicfile/atomicfile.h"
#include "internal/cryptox/cryptox.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/osfs/osfs.h"
#include "internal/osfs/sysdep.h"
#include "internal/secrets/hookfile.h"
#include "internal/toolfiles/tools.h"

namespace secrets {

namespace {

// A column of the tool table; empty where the tool has none.
std::string toolFile(std::string (*toolfiles::Tool::*column)(const std::string&), std::string_view name,
                     const std::string& home) {
  const toolfiles::Tool* t = toolfiles::FindTool(name);
  return t && t->*column ? (t->*column)(home) : std::string();
}

std::string toolFolder(std::string_view name, const std::string& home) {
  return toolFile(&toolfiles::Tool::Folder, name, home);
}

// The project tables of Codex's configuration: [projects."/path"] or
// [projects.'/path'] at the start of a line.
const RE2& projectsPattern() {
  static const RE2* re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(R"re((?m)^\s*\[projects\.(?:"((?:[^"\\]|\\.)*)"|'([^']*)')\])re", o);
  }();
  return *re;
}

constexpr std::string_view kShellHistories[] = {
    ".bash_history",      ".zsh_history",  ".sh_history",    ".python_history",
    ".node_repl_history", ".psql_history", ".mysql_history", ".local/share/fish/fish_history",
};

constexpr std::string_view kProjectFiles[] = {
    "CLAUDE.md", "AGENTS.md", ".mcp.json", ".claude/settings.json", ".claude/settings.local.json", ".claude/CLAUDE.md",
};

// underCredentialPath of a path and home folder both already clean.
bool credentialBelow(std::string_view p, std::string_view h) {
  if (p.empty() || h.empty() || p.front() != '/' || h.front() != '/') return false;
  std::string_view rel;
  if (h == "/") {
    rel = p.substr(1);
  } else if (p.size() > h.size() && format::HasPrefix(p, h) && p[h.size()] == '/') {
    rel = p.substr(h.size() + 1);
  } else {
    return false;
  }
  for (std::string_view c : credentialPaths) {
    if (rel == c || (rel.size() > c.size() && format::HasPrefix(rel, c) && rel[c.size()] == '/')) return true;
  }
  return false;
}

bool isEnvName(std::string_view name) { return name == ".env" || format::HasPrefix(name, ".env."); }

class Targeter {
 public:
  explicit Targeter(const std::string& home) : home_(osfs::Clean(home)) {}

  void add(std::string_view path, std::string_view client, bool append) {
    completeSeen();
    addClean(osfs::Clean(path), client, append);
  }

  // Every file below `root` that `keep` accepts, in name order at every
  // level, links and folders never followed nor added; the whole walk
  // stops at the file past kScanWalkFiles.
  template <class Keep>
  void walk(const std::string& root, std::string_view client, bool append, Keep keep) {
    // A folder's names are kept in one text and sorted as small records
    // pointing into it: thousands of strings moved about by the sort cost
    // more than reading the folder.
    struct Entry {
      uint32_t at, size;
      unsigned char type;
    };
    struct Level {
      std::string dir;
      std::string names;
      std::vector<Entry> entries;
      size_t next = 0;
      std::string_view name(const Entry& e) const { return std::string_view(names).substr(e.at, e.size); }
    };
    std::vector<Level> stack;
    auto open = [&](const std::string& dir) {
      Level l{dir, {}, {}, 0};
      DIR* d = ::opendir(dir.c_str());
      if (d == nullptr) return;
      while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        l.entries.push_back({static_cast<uint32_t>(l.names.size()), static_cast<uint32_t>(n.size()), e->d_type});
        l.names += n;
      }
      ::closedir(d);
      // Names in a folder differ, so the name alone orders them, byte by
      // byte as unsigned values; names are short, so a plain loop beats a
      // call to memcmp.
      const char* text = l.names.data();
      std::sort(l.entries.begin(), l.entries.end(), [text](const Entry& a, const Entry& b) {
        const uint32_t n = std::min(a.size, b.size);
        for (uint32_t i = 0; i < n; ++i) {
          const auto x = static_cast<unsigned char>(text[a.at + i]), y = static_cast<unsigned char>(text[b.at + i]);
          if (x != y) return x < y;
        }
        return a.size < b.size;
      });
      stack.push_back(std::move(l));
    };
    size_t files = 0;
    const std::string start = osfs::Clean(root);
    // Most of a scan's files come from walks that can meet neither a file
    // listed already nor a credential folder; their files are added
    // without looking each one up.
    const bool lookUp = mayMeet(start);
    if (lookUp) completeSeen();
    walked_.push_back(start);
    open(start);
    while (!stack.empty()) {
      Level& top = stack.back();
      if (top.next == top.entries.size()) {
        stack.pop_back();
        continue;
      }
      const Entry& entry = top.entries[top.next++];
      const std::string_view name = top.name(entry);
      const unsigned char type = entry.type;
      // A clean folder and a name that is neither "." nor ".." nor holds a
      // slash make a clean path; cleaning each of thousands again is a
      // cost of its own.
      std::string path;
      path.reserve(top.dir.size() + 1 + name.size());
      path += top.dir;
      if (top.dir != "/") path += '/';
      path += name;
      unsigned char t = type;
      if (t == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (t == DT_DIR) {
        open(path);  // may move `top`
        continue;
      }
      if (t == DT_LNK || !keep(name)) continue;
      if (++files > kScanWalkFiles) return;
      if (lookUp) {
        addClean(std::move(path), client, append);
      } else {
        out_.push_back({std::move(path), std::string(client), append});
        complete_ = false;
      }
    }
  }

  std::vector<target> take() { return std::move(out_); }

 private:
  void addClean(std::string p, std::string_view client, bool append) {
    if (!seen_.insert(p).second || credentialBelow(p, home_)) return;
    out_.push_back({std::move(p), std::string(client), append});
  }

  // Whether a file below the clean folder `root` could be one listed
  // already or lie in a credential folder.
  bool mayMeet(const std::string& root) const {
    if (credentialBelow(root, home_)) return true;
    auto below = [&](std::string_view p) {
      return root == "/" || (p.size() > root.size() && format::HasPrefix(p, root) && p[root.size()] == '/');
    };
    for (std::string_view c : credentialPaths) {
      if (below(home_ == "/" ? "/" + std::string(c) : home_ + "/" + std::string(c))) return true;
    }
    for (const std::string& w : walked_) {
      if (w == root || below(w) || (root.size() > w.size() && format::HasPrefix(root, w) &&
                                    (w == "/" || root[w.size()] == '/'))) {
        return true;
      }
    }
    for (const std::string& p : seen_) {
      if (below(p)) return true;
    }
    return false;
  }

  // Makes seen_ hold every path of out_ again.
  void completeSeen() {
    if (complete_) return;
    for (const target& t : out_) seen_.insert(t.path);
    complete_ = true;
  }

  const std::string home_;  // clean
  std::unordered_set<std::string> seen_;  // out_ keeps the order
  bool complete_ = true;                  // seen_ holds every path of out_
  std::vector<std::string> walked_;       // the walks' clean roots
  std::vector<target> out_;
};

// An open file the scan may read: a regular file, wherever its links lead,
// outside every credential folder.
struct openedFile {
  int fd = -1;
  int64_t size = 0;
  int64_t mtime = 0;
  openedFile() = default;
  openedFile(const openedFile&) = delete;
  openedFile& operator=(const openedFile&) = delete;
  openedFile(openedFile&& o) noexcept : fd(std::exchange(o.fd, -1)), size(o.size), mtime(o.mtime) {}
  ~openedFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// Opened first and judged after: a path checked and then opened could have
// become a pipe, which would stall the pass, or a link into ~/.ssh. Both
// home folders are clean.
std::optional<openedFile> readable(const std::string& path, const std::string& home, const std::string& realHome) {
  openedFile f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string real = osfs::sys::DescriptorPath(f.fd);
  if (real.empty()) real = realPath(path);
  real = osfs::Clean(real);
  if (real.empty() || credentialBelow(real, realHome) || credentialBelow(real, home)) return std::nullopt;
  f.size = st.st_size;
  f.mtime = osfs::sys::ModTime(st).UnixNano();
  return f;
}

// Reads up to n bytes at off, going on after short reads; the count read,
// or -1 with errno set.
ssize_t readAt(int fd, char* buf, size_t n, int64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + static_cast<int64_t>(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Stats files by name in their folder, kept open while the files that
// follow share it: looking up the whole path of each of thousands of files
// costs more than the stats themselves.
class folderStat {
 public:
  folderStat() = default;
  folderStat(const folderStat&) = delete;
  folderStat& operator=(const folderStat&) = delete;
  ~folderStat() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool stat(const std::string& path, struct stat& st) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return ::stat(path.c_str(), &st) == 0;
    if (std::string_view(path).substr(0, slash) != dir_) {
      if (fd_ >= 0) ::close(fd_);
      dir_.assign(path, 0, slash);
      fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd_ < 0) return ::stat(path.c_str(), &st) == 0;
    return ::fstatat(fd_, path.c_str() + slash + 1, &st, 0) == 0;
  }

 private:
  std::string dir_;
  int fd_ = -1;
};

struct fileScan {
  std::vector<Finding> findings;
  std::vector<tailKey> tail;
  int64_t read = 0;
  errs::Error err;
};

struct scanInput {
  const std::string& path;
  const std::string& client;
  bool append;
  int64_t start;
  int64_t end;
  std::string_view salt;
  const std::string& home;
};

// Reads [start, end) in chunks, beginning kScanCarry early so a key cut at
// the last stopping point is read whole, on top of the findings kept from
// before.
fileScan scanRange(int fd, const scanInput& in, fileScan kept) {
  fileScan out = std::move(kept);
  std::vector<tailKey> oldTail = std::move(out.tail);
  out.tail.clear();
  std::set<std::string> seen;
  for (const Finding& f : out.findings) seen.insert(f.Fingerprint);
  const std::string masked = SafePath(Tilde(in.path, in.home));
  const std::string cls = Classify(in.path, in.home);

  int64_t pos = std::max<int64_t>(0, in.start - kScanCarry);
  int64_t bufStart = pos;  // the file offset of buf[0]
  std::string buf;
  std::string chunk(static_cast<size_t>(std::min(kScanChunk, std::max<int64_t>(in.end - pos, 0))), '\0');
  bool readAny = false;
  while (pos < in.end) {
    size_t want = static_cast<size_t>(std::min(in.end - pos, kScanChunk));
    ssize_t r = readAt(fd, chunk.data(), want, pos);
    if (r < 0) {
      out.err = osfs::FromErrno("read", in.path, errno);
      break;
    }
    readAny = true;
    buf.append(chunk.data(), static_cast<size_t>(r));
    pos += r;
    // More is coming: a key at the very end may be cut and waits for the
    // next chunk, which sees it whole.
    const bool more = r > 0 && pos < in.end;
    for (const Match& m : Find(buf)) {
      const bool atEnd = format::HasSuffix(buf, m.Value);
      if (more && atEnd) continue;
      std::string fp = Fingerprint(in.salt, m.Value);
      if (in.append && atEnd) {
        int64_t begin = bufStart + static_cast<int64_t>(buf.size() - m.Value.size());
        if (std::none_of(out.tail.begin(), out.tail.end(), [&](const tailKey& t) { return t.Fingerprint == fp; })) {
          out.tail.push_back({fp, begin});
        }
      }
      if (seen.count(fp)) continue;
      // A key the last scan found cut at the file's end, now read longer:
      // the same key, so its finding is replaced rather than joined.
      auto grown = std::find_if(oldTail.begin(), oldTail.end(), [&](const tailKey& t) {
        int64_t at = t.Start - bufStart;
        return at >= 0 && static_cast<size_t>(at) + m.Value.size() <= buf.size() &&
               buf.compare(static_cast<size_t>(at), m.Value.size(), m.Value) == 0;
      });
      Finding f{in.client, m.Kind, masked, cls, "reported", fp, timeutil::Time{}};
      if (grown != oldTail.end()) {
        auto old = std::find_if(out.findings.begin(), out.findings.end(),
                                [&](const Finding& x) { return x.Fingerprint == grown->Fingerprint; });
        oldTail.erase(grown);
        if (old != out.findings.end()) {
          seen.erase(old->Fingerprint);
          seen.insert(fp);
          *old = std::move(f);
          continue;
        }
      }
      if (out.findings.size() >= kScanFindingsPerFile) continue;
      seen.insert(fp);
      out.findings.push_back(std::move(f));
    }
    if (buf.size() > static_cast<size_t>(kScanCarry)) {
      size_t drop = buf.size() - static_cast<size_t>(kScanCarry);
      buf.erase(0, drop);
      bufStart += static_cast<int64_t>(drop);
    }
    if (r == 0) break;
  }
  // Nothing read: the keys at the end stay as they were.
  if (!readAny) out.tail = std::move(oldTail);
  out.read = std::max<int64_t>(0, pos - in.start);
  return out;
}

}  // namespace

std::string ClaudeDir(const std::string& home) { return toolFolder("claude_code", home); }
std::string CodexDir(const std::string& home) { return toolFolder("codex", home); }
std::string ClaudeDesktopDir(const std::string& home) { return toolFolder("claude_desktop", home); }

std::map<std::string, std::string> Projects(const std::string& home) {
  std::map<std::string, std::string> out;
  if (auto [data, err] = atomicfile::ReadFile(osfs::Join(home, ".claude.json"), atomicfile::kStateFileCap); !err) {
    auto [doc, perr] = jsonx::Parse(data);
    if (!perr && doc.is_object()) {
      auto it = doc.find("projects");
      if (it != doc.end() && it->is_object()) {
        for (const auto& [key, _] : it->items()) {
          if (format::HasPrefix(key, "/")) out[osfs::Clean(key)] = "claude_code";
        }
      }
    }
  }
  auto [toml, err] = atomicfile::ReadFile(toolFile(&toolfiles::Tool::Settings, "codex", home), atomicfile::kStateFileCap);
  if (err) return out;
  re2::StringPiece text(toml), quoted, literal;
  size_t pos = 0;
  const RE2& re = projectsPattern();
  re2::StringPiece groups[3];
  while (pos < toml.size() && re.Match(text, pos, toml.size(), RE2::UNANCHORED, groups, 3)) {
    pos = static_cast<size_t>(groups[0].data() - toml.data()) + groups[0].size();
    std::string key;
    if (groups[1].data() != nullptr) {
      auto [v, jerr] = jsonx::Parse("\"" + std::string(groups[1]) + "\"");
      if (jerr || !v.is_string()) continue;
      key = v.get<std::string>();
    } else {
      key = std::string(groups[2]);
    }
    if (!format::HasPrefix(key, "/")) continue;
    out.emplace(osfs::Clean(key), "codex");  // Claude Code's listing stays
  }
  return out;
}

std::vector<target> Targets(const std::string& home) {
  Targeter t(home);
  const std::string claude = ClaudeDir(home), codex = CodexDir(home);
  t.add(osfs::Join(home, ".claude.json"), "claude_code", false);
  t.add(toolFile(&toolfiles::Tool::Instructions, "claude_code", home), "claude_code", false);
  t.add(toolFile(&toolfiles::Tool::Settings, "claude_code", home), "claude_code", false);
  t.add(osfs::Join(claude, "history.jsonl"), "claude_code", true);
  t.add(toolFile(&toolfiles::Tool::Instructions, "codex", home), "codex", false);
  t.add(toolFile(&toolfiles::Tool::Settings, "codex", home), "codex", false);
  t.add(osfs::Join(codex, "history.jsonl"), "codex", true);
  for (std::string_view h : kShellHistories) t.add(osfs::Join(home, h), "shell", true);

  const std::string cleanHome = osfs::Clean(home);
  size_t taken = 0;
  for (const auto& [dir, client] : Projects(home)) {
    if (taken++ == kScanProjects) break;
    if (dir == cleanHome) continue;
    if (auto [names, err] = osfs::ReadDir(dir); !err) {
      for (const std::string& n : names) {
        if (!isEnvName(n)) continue;
        std::string p = osfs::Join(dir, n);
        if (auto [info, lerr] = osfs::Lstat(p); !lerr && !S_ISDIR(info.mode)) t.add(p, client, false);
      }
    }
    for (std::string_view f : kProjectFiles) t.add(osfs::Join(dir, f), client, false);
  }

  auto jsonl = [](std::string_view name) { return format::HasSuffix(name, ".jsonl"); };
  auto any = [](std::string_view) { return true; };
  t.walk(osfs::Join(claude, "projects"), "claude_code", true, jsonl);
  t.walk(osfs::Join(codex, "sessions"), "codex", true, jsonl);
  t.walk(osfs::Join(codex, "archived_sessions"), "codex", true, jsonl);
  if (home.size() > 1) {
    t.walk(osfs::Join(ClaudeDesktopDir(home), "local-agent-mode-sessions"), "claude_desktop", true, jsonl);
  }
  t.walk(osfs::Join(claude, "shell-snapshots"), "claude_code", false, any);
  t.walk(osfs::Join(claude, "file-history"), "claude_code", false, any);
  return t.take();
}

bool underCredentialPath(std::string_view path, std::string_view home) {
  return credentialBelow(osfs::Clean(path), osfs::Clean(home));
}

std::string mark(int fd, int64_t offset) {
  if (offset < 0) return "";
  const size_t n = static_cast<size_t>(std::min<int64_t>(offset, 4096));
  std::string blocks(2 * n, '\0');
  ssize_t first = readAt(fd, blocks.data(), n, 0);
  if (first < 0 || static_cast<size_t>(first) < n) return "";
  // Bytes missing at the end stay zero.
  if (readAt(fd, blocks.data() + n, n, offset - static_cast<int64_t>(n)) < 0) return "";
  return cryptox::Sha256Hex(blocks).substr(0, 16);
}

std::vector<Finding> scanState::findings() const {
  std::vector<Finding> out;
  for (const auto& [_, f] : Files) out.insert(out.end(), f.Findings.begin(), f.Findings.end());
  std::stable_sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) {
    return std::tie(a.Path, a.Fingerprint) < std::tie(b.Path, b.Fingerprint);
  });
  return out;
}

errs::Result<std::vector<Finding>> Scan(const std::string& home, const std::string& statePath,
                                        std::string_view salt, timeutil::Time now, int64_t budget,
                                        bool force) {
  auto recent = [&](const scanState& s) {
    if (force || s.Pending || s.ScannedAt.IsZero()) return false;
    // A clock that went back counts as recent, but only up to an hour: a
    // time far ahead, from a clock once wrong, must not stop every scan.
    timeutil::Duration age = now.Sub(s.ScannedAt);
    return age < kScanReuse && age >= -kScanReuse;
  };
  // A recent scan is reused, and then only its findings are read.
  scanLoad load;
  load.findingsOnly = recent;
  scanState prev = loadScanState(statePath, &load);
  if (load.onlyFindings) return std::move(load.findings);
  if (recent(prev)) return prev.findings();

  scanState next;
  next.ScannedAt = now;
  next.ScannedAt.offset = 0;
  int64_t left = budget > 0 ? budget : kScanBudget;
  const std::string cleanHome = osfs::Clean(home);
  std::string realHome = realPath(home);
  realHome = realHome.empty() ? cleanHome : osfs::Clean(realHome);

  auto unchanged = [](const fileState& old, int64_t size, int64_t mtime, bool append) {
    const int64_t limit = append ? size : std::min(size, kScanFileCap);
    return old.Size == size && old.MTime == mtime && old.Offset >= limit;
  };
  bool rewritten = false;  // an entry made anew
  // The loaded entries become the next state's where they are: kept ones
  // stay, made ones replace or join them, and those of files no longer
  // scanned go at the end.
  std::map<std::string, fileState>& files = prev.Files;
  std::vector<const fileState*> stay;  // Targets holds no path twice
  stay.reserve(files.size());
  folderStat byFolder;
  // Targets come mostly in the state's own order, so the entry after the
  // last one looked up is tried first.
  auto cursor = files.begin();
  for (const target& t : Targets(home)) {
    auto was = cursor != files.end() && cursor->first == t.path ? cursor : files.find(t.path);
    const fileState* old = nullptr;
    if (was != files.end()) {
      old = &was->second;
      cursor = std::next(was);
    }
    auto keep = [&] { stay.push_back(old); };
    // A regular file read to its limit and unchanged since is not read
    // again, so it need not be opened either: most files of a pass are
    // these.
    if (struct stat st {}; old && byFolder.stat(t.path, st) && S_ISREG(st.st_mode) &&
                           unchanged(*old, st.st_size, osfs::sys::ModTime(st).UnixNano(), t.append)) {
      keep();
      continue;
    }
    std::optional<openedFile> f = readable(t.path, cleanHome, realHome);
    if (!f) continue;
    const int64_t limit = t.append ? f->size : std::min(f->size, kScanFileCap);
    if (old && unchanged(*old, f->size, f->mtime, t.append)) {
      keep();
      continue;
    }
    if (left <= 0) {
      if (old) keep();
      next.Pending = true;
      continue;
    }
    int64_t start = 0;
    fileScan kept;
    if (t.append && old && old->Offset <= f->size && !old->Mark.empty() && mark(f->fd, old->Offset) == old->Mark) {
      start = old->Offset;
      kept.findings = old->Findings;
      kept.tail = old->Tail;
    }
    int64_t end = limit;
    if (end - start > left) {
      end = start + left;
      next.Pending = true;
    }
    fileScan got = scanRange(f->fd, {t.path, t.client, t.append, start, end, salt, home}, std::move(kept));
    left -= got.read;
    if (got.err) {
      if (old) keep();
      continue;
    }
    fileState st;
    st.Size = f->size;
    st.MTime = f->mtime;
    st.Offset = start + got.read;
    st.Findings = std::move(got.findings);
    st.Tail = std::move(got.tail);
    if (t.append) st.Mark = mark(f->fd, st.Offset);
    stay.push_back(&files.insert_or_assign(t.path, std::move(st)).first->second);
    rewritten = true;
  }
  const bool dropped = stay.size() != files.size();
  if (dropped) {
    const std::less<const fileState*> before;
    std::sort(stay.begin(), stay.end(), before);
    for (auto it = files.begin(); it != files.end();) {
      it = std::binary_search(stay.begin(), stay.end(), &it->second, before) ? std::next(it) : files.erase(it);
    }
  }
  next.Files = std::move(files);
  // Every entry loaded was kept and none made: the entries, and so their
  // text, are the ones loaded.
  const bool same = !rewritten && !dropped;
  return {next.findings(), next.save(statePath, same ? load.filesText : std::string_view())};
}

}  // namespace secrets

/*
 * Wraps POSIX file calls so that failures come back as errs values. FromErrno builds each error in
 * the "op path: reason" form and attaches a sentinel for the common codes, so callers can test the
 * kind with Is. The sys layer handles the calls whose form differs between systems. RemoveAll
 * walks a tree with its own stack of open folder streams and works relative to folder descriptors
 * rather than full paths. The path helpers only handle text, and each one hands its result to
 * Clean.
 */
#include "internal/osfs/osfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/format/format.h"
#include "internal/osfs/sysdep.h"

namespace osfs {
namespace {

// The modification time goes through sys::ModTime because the stat field that holds it has a
// different name on each system.
FileInfo FromStat(const struct stat& st) {
  FileInfo fi;
  fi.mode = st.st_mode;
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
  fi.size = st.st_size;
  fi.mtime = sys::ModTime(st);
  return fi;
}

}  // namespace

// Lowers only the first letter, and only when the second letter is not also a capital. "No such
// file or directory" becomes "no such file or directory", while a text that starts with two
// capitals, such as an abbreviation, is left as it is.
std::string Reason(int code) {
  std::string s = sys::ErrorText(code);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// ENOTEMPTY also maps to ErrExist, and EPERM joins EACCES under ErrPermission. Any other code
// wraps no sentinel, so Is can then match only the error itself.
errs::Error FromErrno(std::string_view op, std::string_view path, int code) {
  std::string text = std::string(op) + " " + std::string(path) + ": " + Reason(code);
  std::vector<errs::Error> wrapped;
  if (code == ENOENT) wrapped.push_back(ErrNotExist);
  if (code == EEXIST || code == ENOTEMPTY) wrapped.push_back(ErrExist);
  if (code == EACCES || code == EPERM) wrapped.push_back(ErrPermission);
  return errs::Error::Wrapping(std::move(text), std::move(wrapped));
}

bool FileInfo::IsRegular() const { return S_ISREG(mode); }

errs::Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FromErrno("stat", path, errno);
  return FromStat(st);
}

errs::Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return FromErrno("lstat", path, errno);
  return FromStat(st);
}

// Any stat failure, including permission denied, counts as absent. Because stat follows links, a
// dangling link also counts as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Reads 64 KiB at a time and retries reads broken by EINTR. errno is saved before close, which
// could change it. The limit is checked after each append, so a 1000-byte file passes with limit
// 1000 but fails with 999 as soon as data.size() reaches 1000. A limit of 0 means no cap.
errs::Result<std::string> ReadTrusted(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FromErrno("open", path, errno);
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return FromErrno("read", path, e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (limit > 0 && data.size() > limit) {
      ::close(fd);
      return errs::Errorf("read %s: file is larger than %d bytes", path, limit);
    }
  }
  ::close(fd);
  return data;
}

// An existing folder counts as success and an existing non-folder gives ENOTDIR. Parents are
// created first by recursion, which stops at "/", at "." or when Dir returns the path unchanged.
// For example, "/t/a/b" recurses to "/t/a", then "/t", and stops at "/".
errs::Error MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return FromErrno("mkdir", path, ENOENT);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return FromErrno("mkdir", path, ENOTDIR);
  }
  std::string parent = Dir(path);
  if (parent != path && parent != "/" && parent != ".") {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // mkdir can report EEXIST here when the folder appeared after the stat above; that counts as
    // success only if what now exists is a folder.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return FromErrno("mkdir", path, e);
  }
  return {};
}

// unlink is tried first. Linux refuses a folder with EISDIR and other systems use EPERM, so either
// code leads to rmdir. If rmdir answers ENOTDIR, the path was not a folder and unlink's error is
// reported; otherwise rmdir's error is.
errs::Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int e = errno;
  if (e == EISDIR || e == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    if (errno != ENOTDIR) e = errno;
  }
  return FromErrno("remove", path, e);
}

errs::Error RenameNoReplace(const std::string& from, const std::string& to) {
  int e = sys::RenameNoReplace(from.c_str(), to.c_str());
  // The error text names both paths, separated by a blank.
  return e == 0 ? errs::Error() : FromErrno("rename", from + " " + to, e);
}

errs::Error RenameExchange(const std::string& a, const std::string& b) {
  int e = sys::RenameExchange(a.c_str(), b.c_str());
  return e == 0 ? errs::Error() : FromErrno("rename", a + " " + b, e);
}

namespace {

// One open folder of a removal: its stream, its path for error texts, and
// its name in the folder above.
struct openFolder {
  // Owned by this entry: it is closed when the entry is popped, or by closeAll on an error return.
  DIR* dir;
  std::string path;
  // Empty for the top folder, which is removed by path at the end instead of by name.
  std::string name;
};

}  // namespace

errs::Error RemoveAll(const std::string& path) {
  struct stat st {};
  // lstat rather than stat, so a link at the top is removed itself rather than followed. A missing
  // top is success.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? errs::Error() : FromErrno("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return FromErrno("remove", path, errno);
    return {};
  }
  // O_NOFOLLOW makes the open fail with ELOOP if the name was replaced by a link after the lstat.
  int top = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) {
    // Swapped for a link or a file since the lstat: remove that name only.
    if (errno == ELOOP || errno == ENOTDIR) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return FromErrno("remove", path, errno);
      return {};
    }
    return FromErrno("open", path, errno);
  }
  std::vector<openFolder> stack;
  // Closing a stream from fdopendir also closes its descriptor, so closing every stream releases
  // every descriptor opened for the walk.
  auto closeAll = [&stack] {
    for (auto& f : stack) ::closedir(f.dir);
  };
  // Once fdopendir succeeds, the stream owns top; if it fails, top has to be closed by hand.
  DIR* d = ::fdopendir(top);
  if (d == nullptr) {
    int e = errno;
    ::close(top);
    return FromErrno("open", path, e);
  }
  stack.push_back({d, path, ""});
  // Iterative, so a deep tree cannot exhaust the stack.
  while (!stack.empty()) {
    // f refers into the vector, and the push_back further down can move its entries. So f is taken
    // anew on each pass, and nothing uses it after a push.
    openFolder& f = stack.back();
    int fd = ::dirfd(f.dir);
    // Clearing errno lets a null readdir be told apart: at the end of the folder errno stays 0,
    // while a read error sets it.
    errno = 0;
    struct dirent* e = ::readdir(f.dir);
    if (e == nullptr) {
      if (errno != 0) {
        auto err = FromErrno("read", f.path, errno);
        closeAll();
        return err;
      }
      // The name and path are copied before closedir and pop_back destroy the entry. The emptied
      // folder is then removed by name through its parent's descriptor.
      std::string done = f.name;
      std::string donePath = f.path;
      ::closedir(f.dir);
      stack.pop_back();
      if (stack.empty()) break;
      if (::unlinkat(::dirfd(stack.back().dir), done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        auto err = FromErrno("remove", donePath, errno);
        closeAll();
        return err;
      }
      continue;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string name = e->d_name;
    std::string child = f.path + "/" + name;
    struct stat cs {};
    // AT_SYMLINK_NOFOLLOW makes fstatat look at a link itself. ENOENT means the entry vanished
    // meanwhile, so it is skipped.
    if (::fstatat(fd, name.c_str(), &cs, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      auto err = FromErrno("lstat", child, errno);
      closeAll();
      return err;
    }
    if (S_ISDIR(cs.st_mode)) {
      // A folder that became a link or a file since the fstatat gives ELOOP or ENOTDIR here; the
      // name then falls through to the plain unlinkat below.
      int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        if (DIR* sd = ::fdopendir(sub)) {
          stack.push_back({sd, child, name});
          continue;
        }
        ::close(sub);
      } else if (errno != ELOOP && errno != ENOTDIR) {
        auto err = FromErrno("open", child, errno);
        closeAll();
        return err;
      }
    }
    // Flag 0 removes a non-folder entry through the folder's descriptor. An entry already gone is
    // ignored.
    if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      auto err = FromErrno("remove", child, errno);
      closeAll();
      return err;
    }
  }
  // By now the walk has emptied the top folder; a top already removed by something else is not an
  // error.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return FromErrno("remove", path, errno);
  return {};
}

errs::Result<std::vector<std::string>> ReadDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return FromErrno("open", path, errno);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // std::string compares bytes, so the names come out in byte order.
  std::sort(names.begin(), names.end());
  return names;
}

// An empty side is dropped, so Join("", "b") gives "b", not "/b". Join("/a/", "b") builds "/a//b",
// which Clean turns into "/a/b".
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  return Clean(std::string(a) + "/" + std::string(b));
}

// The slash is kept before cleaning, so Dir("/b") cleans "/" and gives "/" rather than an empty
// string; a path with no slash gives ".".
std::string Dir(std::string_view path) {
  size_t pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  return Clean(path.substr(0, pos + 1));
}

// Trailing slashes are stripped, but a lone "/" is kept, so "/a/b/" gives "b".
std::string Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

// Splits on '/' and drops empty and "." parts. A ".." removes the part before it; at the start of
// a relative path it is kept, and at the root it is dropped. "a//b/./c/.." collects a, b, c, then
// pops c to give "a/b"; "/../x" gives "/x"; "../a" stays "../a".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." that follows another kept ".." stays, so "../.." is not shortened.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace osfs

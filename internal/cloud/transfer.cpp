/*
 * Moves folders between this computer and the cloud as tar archives. PlanUpload decides which
 * files go (git's list inside a repository, otherwise every file below the folder), writeArchive
 * streams them as tar into a sink, and Upload runs that writer on its own thread, passing bytes
 * through bodyPipe into the POST body. Download streams the answer into extract, whose visitor
 * checks each name and checksum while writing into a scratch folder beside the destination, which
 * is then renamed into place. stallWatch, used in both directions, cancels a transfer that goes
 * quiet.
 */
#include "internal/cloud/transfer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/cloud/cloud.h"
#include "internal/cryptox/cryptox.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/jsonx/record.h"
#include "internal/osfs/osfs.h"
#include "internal/osfs/sysdep.h"
#include "internal/platform/platform.h"
#include "internal/proc/proc.h"
#include "internal/timeutil/timeutil.h"

namespace cloud {

// The visitor v is called once per UploadResult field with the JSON key it maps to.
template <class V>
void Fields(V& v, UploadResult& r) {
  v("folder", r.Folder);
  v("path", r.Path);
  v("files", r.Files);
  v("imported", r.Imported);
}

namespace {

// Each file is copied through one 1 MiB buffer.
constexpr size_t kCopyBuffer = 1 << 20;
// Up to 2 MiB of archive may wait in bodyPipe before Write blocks.
constexpr size_t kPipeCap = 2 << 20;
// At most 1 MiB of the upload's answer is parsed.
constexpr size_t kAnswerCap = 1 << 20;

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

std::string absolute(const std::string& path) {
  // Absolute paths are only cleaned; when getcwd fails, a relative path comes back cleaned but
  // still relative.
  if (!path.empty() && path[0] == '/') return osfs::Clean(path);
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return osfs::Clean(path);
  // getcwd leaves a NUL-terminated string in the 4096-byte buffer, so it is cut back to its real
  // length.
  cwd.resize(std::strlen(cwd.c_str()));
  return osfs::Clean(osfs::Join(cwd, path));
}

void addPath(Plan& plan, const std::string& rel) {
  // Lstat does not follow links, so a symbolic link, or a listed file that is gone, counts in
  // Skipped instead of being sent.
  auto [info, err] = osfs::Lstat(osfs::Join(plan.Root, rel));
  if (err || !info.IsRegular()) {
    plan.Skipped++;
    return;
  }
  plan.Files.push_back(rel);
  // Bytes is the size at planning time; writeArchive sends what fstat reports when the file is
  // opened.
  plan.Bytes += info.size;
}

// Every non-folder entry below root/rel, in byte order. With `strict` a
// folder that cannot be read ends the walk with its error; otherwise it is
// passed over.
errs::Error walk(Plan& plan, const std::string& rel, bool strict) {
  auto [names, err] = osfs::ReadDir(rel.empty() ? plan.Root : osfs::Join(plan.Root, rel));
  if (err) return strict ? err : errs::Error();
  for (const auto& name : names) {
    std::string child = rel.empty() ? name : rel + "/" + name;
    // Lstat again: a link to a folder is not a folder here, so the walk never leaves the root
    // through a link.
    auto [info, lerr] = osfs::Lstat(osfs::Join(plan.Root, child));
    if (lerr) {
      if (strict) return lerr;
      continue;
    }
    if (S_ISDIR(info.mode)) {
      // A strict error from deep inside stops the whole walk; a non-strict walk only ever returns
      // an empty error.
      if (auto werr = walk(plan, child, strict)) return werr;
      continue;
    }
    addPath(plan, child);
  }
  return {};
}

// Carries the archive from its writing task to the request body. The
// reader waits on a self-pipe and the context's wake descriptor, so a
// cancelled upload ends even while no archive bytes come.
class bodyPipe {
 public:
  // Both ends are non-blocking: wake() must not block on a full pipe, and Read's drain loop must
  // stop once it is empty. If the pipe cannot be made, both ends stay -1 and poll, which skips
  // negative descriptors, waits on the context alone.
  bodyPipe() {
    if (osfs::sys::CloexecPipe(sig_) == 0) {
      ::fcntl(sig_[0], F_SETFL, O_NONBLOCK);
      ::fcntl(sig_[1], F_SETFL, O_NONBLOCK);
    } else {
      sig_[0] = sig_[1] = -1;
    }
  }
  ~bodyPipe() {
    for (int fd : sig_) {
      if (fd >= 0) ::close(fd);
    }
  }

  errs::Error Write(std::string_view b) {
    std::unique_lock<std::mutex> lock(mu_);
    // Blocks while 2 MiB or more is queued; the check comes before adding, so one write may carry
    // the queue past the cap.
    space_.wait(lock, [&] { return rdone_ || queued_ < kPipeCap; });
    // Once the reader has closed, every write fails with the reader's reason, which is how the
    // archiving thread learns the request is over.
    if (rdone_) return rerr_ ? rerr_ : errs::Error::New("io: read/write on closed pipe");
    // The string_view is copied into an owned string, as the caller's bytes need not outlive the
    // call.
    q_.emplace_back(b);
    queued_ += b.size();
    wake();
    return {};
  }
  // An empty error is a clean end: Read returns 0 once the queue is empty.
  void CloseWrite(errs::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    wdone_ = true;
    werr_ = std::move(err);
    wake();
  }
  void CloseRead(errs::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    rdone_ = true;
    // An empty reason still leaves rerr_ set, so Write never reports an empty error after the
    // reader closed.
    rerr_ = err ? std::move(err) : errs::Error::New("io: read/write on closed pipe");
    space_.notify_all();
  }
  errs::Result<size_t> Read(const ctx::Context& c, char* buf, size_t n) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!q_.empty()) {
          std::string& front = q_.front();
          // A read may take part of the front chunk; with n of 64 KiB and a 1 MiB chunk, sixteen
          // reads empty it before it is popped.
          size_t k = std::min(n, front.size() - off_);
          std::memcpy(buf, front.data() + off_, k);
          off_ += k;
          queued_ -= k;
          if (off_ == front.size()) {
            q_.pop_front();
            off_ = 0;
          }
          // Freeing space can release a Write waiting for the queue to drop under the cap.
          space_.notify_all();
          return k;
        }
        // Queued bytes are all handed out before the writer's end or error is reported.
        if (wdone_) {
          if (werr_) return werr_;
          return size_t{0};
        }
      }
      // The lock is released before waiting so the writer can add data meanwhile; a wake written
      // before poll stays in the pipe, so none is missed.
      if (c.Done()) return c.Err();
      pollfd fds[2] = {{sig_[0], POLLIN, 0}, {c.WakeFd(), POLLIN, 0}};
      ::poll(fds, 2, c.PollTimeoutMs());
      char drain[64];
      // Draining empties the pipe so the next poll blocks until a new wake.
      while (::read(sig_[0], drain, sizeof drain) > 0) {
      }
    }
  }

 private:
  void wake() {
    char b = 1;
    // A full pipe already holds a wake-up.
    if (sig_[1] >= 0 && ::write(sig_[1], &b, 1) < 0) {
    }
  }

  std::mutex mu_;
  std::condition_variable space_;
  std::deque<std::string> q_;
  // Bytes of q_.front() already handed out.
  size_t off_ = 0;
  // Bytes waiting in q_ not yet read, compared against kPipeCap.
  size_t queued_ = 0;
  bool wdone_ = false, rdone_ = false;
  errs::Error werr_, rerr_;
  int sig_[2] = {-1, -1};
};

errs::Error sizeError(const std::string& folder, int64_t bytes) {
  return errs::Errorf(
      "%s holds %s, more than the %s a folder upload takes; push it to git and clone it in your session instead",
      folder, Human(bytes), Human(kMaxUploadBytes));
}

// Byte-wise compare ignoring ASCII case, so a hex digest matches in either case.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ValidName(std::string_view name) {
  // Allows letters, digits, dot, underscore, dash and space, up to kMaxFolderName bytes; "." and
  // ".." alone are refused as path elements.
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxFolderName) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return nameChar(c) || c == ' '; });
}

std::string FolderName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are dropped first so "proj/" names proj; a lone "/" is kept.
  std::string base = osfs::Base(path);
  std::string out;
  for (size_t i = 0; i < base.size();) {
    // One dash per character, not per byte (a bad byte is a character).
    auto [rune, width] = format::DecodeRune(base, i);
    // Example: "café x" becomes "caf--x": the two-byte é gives one dash and the space another.
    out += width == 1 && nameChar(base[i]) ? base[i] : '-';
    i += width;
  }
  // Leading and trailing dots go, so ".env" becomes "env" and a name of dots only becomes empty.
  size_t b = out.find_first_not_of('.');
  out = b == std::string::npos ? "" : out.substr(b);
  while (!out.empty() && out.back() == '.') out.pop_back();
  if (out.size() > kMaxFolderName) out.resize(kMaxFolderName);
  // Any name that still fails, such as an empty one, falls back to project.
  return ValidName(out) ? out : "project";
}

// Binary units: 500 gives "500 B", 3 << 20 gives "3.0 MB", and 1024 gives "1 KB".
std::string Human(int64_t n) {
  if (n >= int64_t{1} << 30) return format::Sprintf("%.1f GB", static_cast<double>(n) / (1 << 30));
  if (n >= int64_t{1} << 20) return format::Sprintf("%.1f MB", static_cast<double>(n) / (1 << 20));
  if (n < 1024) return format::Sprintf("%d B", n);
  return format::Sprintf("%.0f KB", static_cast<double>(n) / (1 << 10));
}

errs::Result<Plan> PlanUpload(const std::string& folder) {
  Plan plan;
  plan.Root = absolute(folder);
  bool in_git = false;
  // Climbs from the root towards "/" looking for a .git entry of any kind, so a folder anywhere
  // inside a repository, or one whose .git is a file, takes the git route.
  for (std::string dir = plan.Root;; dir = osfs::Dir(dir)) {
    if (!osfs::Lstat(osfs::Join(dir, ".git")).err) {
      in_git = true;
      break;
    }
    // The second test stops at the top, where Dir returns its own input.
    if (dir == "/" || dir == osfs::Dir(dir)) break;
  }
  if (in_git) {
    proc::Options o;
    // git's listing may be up to 256 MiB.
    o.output_limit = 256 << 20;
    // -co lists tracked and untracked files, --exclude-standard leaves ignored ones out, and -z
    // separates paths with NUL so names with newlines or quotes come through unchanged; paths are
    // relative to the root given with -C.
    auto [out, err] = proc::Run({platform::Path(platform::kGit), "-C", plan.Root, "ls-files", "-co",
                                 "--exclude-standard", "-z"},
                                o);
    if (err) {
      return errs::Errorf(
          "%s is in a git repository, but git could not list its files (%v); install git or fix the repository, "
          "so git-ignored files stay off the upload",
          plan.Root, err);
    }
    std::string_view rest = out.out;
    while (!rest.empty()) {
      size_t z = rest.find('\0');
      std::string_view piece = rest.substr(0, z);
      // A listing without a final NUL still yields its last path.
      rest = z == std::string_view::npos ? std::string_view() : rest.substr(z + 1);
      if (!piece.empty()) addPath(plan, std::string(piece));
    }
    plan.Git = true;
    auto [info, gerr] = osfs::Lstat(osfs::Join(plan.Root, ".git"));
    // When the root itself holds a .git folder, that folder is added too, passing over parts that
    // cannot be read.
    if (!gerr && S_ISDIR(info.mode)) errs::Ignore(walk(plan, ".git", false));
  } else {
    // Outside git every file below goes, and any entry that cannot be read fails the plan.
    if (auto err = walk(plan, "", true)) return err;
  }
  // This cap is on the planned file bytes; the archive stream has its own cap in counter.
  if (plan.Bytes > kMaxUploadBytes) return sizeError(plan.Root, plan.Bytes);
  return plan;
}

errs::Error counter::write(std::string_view chunk) {
  // fetch_add returns the old count, so adding the chunk size gives the total including this
  // chunk.
  int64_t total = n.fetch_add(static_cast<int64_t>(chunk.size())) + static_cast<int64_t>(chunk.size());
  // A max of zero means no cap; the chunk that crosses the cap is not reported to progress.
  if (max > 0 && total > max) return errFolderTooBig;
  if (progress) progress(total);
  return {};
}

errs::Error writeArchive(const Plan& plan, const tarx::Sink& sink) {
  tarx::Writer w(sink);
  std::string buf(kCopyBuffer, '\0');
  for (const auto& rel : plan.Files) {
    std::string path = osfs::Join(plan.Root, rel);
    // O_NOFOLLOW refuses a path turned into a link since planning, and O_NONBLOCK keeps open from
    // waiting on a FIFO; files that cannot be opened are passed over silently.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // fstat on the open descriptor checks what was actually opened, not what the path named
    // earlier.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      continue;
    }
    tarx::Header h;
    h.name = rel;
    h.mode = st.st_mode & 0777;
    // The header promises the size at open time and exactly that many bytes are read: a file that
    // grew sends only its first h.size bytes, and one that shrank fails the archive.
    h.size = st.st_size;
    h.mtime = osfs::sys::ModTime(st).sec;
    errs::Error err = w.WriteHeader(h);
    for (int64_t left = h.size; !err && left > 0;) {
      ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, kCopyBuffer)));
      // An interrupted read is retried.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errs::Errorf("%s changed while it was being read: %w", rel, osfs::FromErrno("read", path, errno));
      } else if (n == 0) {
        err = errs::Errorf("%s changed while it was being read: %w", rel, tarx::ErrTruncated);
      } else {
        left -= n;
        err = w.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
      }
    }
    ::close(fd);
    if (err) return err;
  }
  return w.Close();
}

// Maps an archive name to its path under folder, or to empty for the folder itself. Example:
// "a/./b/" becomes folder/a/b, "./" becomes empty, and "a/../../x" cleans to "../x" and is
// refused.
errs::Result<std::string> safeName(const std::string& folder, const std::string& name) {
  auto refuse = [&] {
    return errs::Errorf("the archive names %q outside its folder; nothing was written", name);
  };
  // Backslashes are refused outright rather than taken as separators.
  if (name.find('\\') != std::string::npos || (!name.empty() && name[0] == '/')) return refuse();
  std::string_view rest = name;
  if (rest.starts_with("./")) rest.remove_prefix(2);
  std::string clean = osfs::Clean(rest);
  if (clean == ".") return std::string();
  if (clean == ".." || clean.starts_with("../") || clean.starts_with("/")) return refuse();
  // What is left has no ".." element and no leading slash, so the join
  // stays below the folder (taken as given: extract passes a clean one).
  std::string_view root = folder;
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  std::string target;
  target.reserve(root.size() + 1 + clean.size());
  target.append(root);
  // A folder of "/" would otherwise give a doubled slash.
  if (root != "/") target += '/';
  target += clean;
  return target;
}

// Renames path to path.previous-YYYYMMDD-HHMMSS in local time, trying suffixes -1 to -99 when that
// is taken; 100 tries in all.
errs::Result<std::string> setAside(const std::string& path) {
  std::time_t now = platform::Now().sec;
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string stamp = format::Sprintf("%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                      tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string first = format::Sprintf("%s.previous-%s", path, stamp);
  for (int i = 0; i < 100; i++) {
    std::string candidate = i == 0 ? first : format::Sprintf("%s-%d", first, i);
    // An existing name is skipped; RenameNoReplace catches one made between this check and the
    // rename.
    if (!osfs::Lstat(candidate).err) continue;
    errs::Error err = osfs::RenameNoReplace(path, candidate);
    if (err.Is(osfs::ErrExist)) continue;  // taken meanwhile
    // Any other rename failure is returned along with the candidate tried.
    return errs::Result<std::string>(candidate, err);
  }
  return errs::Errorf("could not find a free name to keep %s beside the new copy", path);
}

class extract::visitor : public tarx::Visitor {
 public:
  explicit visitor(std::string folder) : folder_(std::move(folder)) {}
  ~visitor() override { closeFile(); }

  std::string folder_;
  // entries counts every header and seen every byte, written or not; files and bytes count only
  // regular files written and checked.
  int64_t entries = 0, files = 0, bytes = 0, seen = 0;
  std::string current;  // the regular file being written, for messages
  errs::Error own;      // a refusal of ours, as opposed to a reading failure

  errs::Error Entry(const tarx::Header& h) override {
    // The count is raised first, so the header that exceeds the cap is the one refused.
    if (++entries > kMaxDownloadEntries) {
      return fail(errs::Errorf("the cloud folder holds more than %d files; nothing was written",
                               kMaxDownloadEntries));
    }
    // Everything the archive carries counts, entries passed over too.
    seen += h.size + h.meta_bytes;
    if (seen > kMaxDownloadBytes) {
      return fail(errs::Errorf("the cloud folder is more than %s; nothing was written", Human(kMaxDownloadBytes)));
    }
    // A 'g' header is a pax global header, which names no file.
    if (h.type == 'g') return {};
    auto [target, err] = safeName(folder_, h.name);
    if (err) return fail(err);
    // An empty target is the folder itself, which already exists.
    if (target.empty()) return {};
    if (h.IsRegular()) {
      auto it = h.pax.find("TOLVANE.sha256");
      // Each regular file must carry its checksum as a pax record, or nothing is opened.
      if (it == h.pax.end() || it->second.empty()) {
        return fail(errs::Errorf("%s arrived without its checksum; nothing was written", h.name));
      }
      if (auto merr = osfs::MkdirAll(osfs::Dir(target), 0755)) return fail(merr);
      // O_TRUNC overwrites a name repeated in the archive, and O_NOFOLLOW refuses a link at the
      // target.
      int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>((h.mode & 0777) | 0600));
      if (fd < 0) return fail(osfs::FromErrno("open", target, errno));
      fd_ = fd;
      // This state belongs to the open file until EntryEnd closes it; after a failure midway the
      // destructor closes the descriptor.
      want_ = it->second;
      current = h.name;
      path_ = target;
      hash_ = std::make_unique<cryptox::Sha256Stream>();
      size_ = h.size;
      return {};
    }
    if (h.type == tarx::kDir) {
      if (auto merr = osfs::MkdirAll(target, 0755)) return fail(merr);
    }
    return {};  // links, devices, FIFOs and the like are never made
  }

  errs::Error Data(std::string_view piece) override {
    // Data for entries that open no file, such as folders, is ignored.
    if (fd_ < 0) return {};
    // The digest covers the bytes as received, before they are written.
    hash_->Update(piece);
    while (!piece.empty()) {
      // write may take only part of the piece; the loop sends the rest and retries after EINTR.
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return fail(errs::Errorf("the download was cut off at %s: %w", current,
                                 osfs::FromErrno("write", path_, errno)));
      }
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  errs::Error EntryEnd() override {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    // A failing close can mean data never reached the disk, so it counts as a cut.
    if (rc != 0) {
      return fail(errs::Errorf("the download was cut off at %s: %w", current, osfs::FromErrno("close", path_, errno)));
    }
    // The received digest is compared with the wanted text ignoring case.
    if (!equalFold(hash_->HexDigest(), want_)) {
      return fail(errs::Errorf("%s does not match the checksum the cloud sent; nothing was written", current));
    }
    files++;
    bytes += size_;
    current.clear();
    return {};
  }

 private:
  // Records a refusal of our own so extract::read keeps its wording instead of treating it as a
  // damaged stream.
  errs::Error fail(errs::Error err) {
    own = err;
    return err;
  }
  void closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  std::string want_, path_;
  int64_t size_ = 0;
  std::unique_ptr<cryptox::Sha256Stream> hash_;
};

// The folder is cleaned once here, and safeName joins names onto it.
extract::extract(std::string folder)
    : v_(std::make_unique<visitor>(osfs::Clean(folder))), reader_(std::make_unique<tarx::Reader>(*v_)) {}
extract::~extract() = default;

int64_t extract::Files() const { return v_->files; }
int64_t extract::Bytes() const { return v_->bytes; }

// Words a failure: our own refusals stand as they are; the reader's are a
// stream that is not an archive, or one that was cut.
errs::Error extract::read(errs::Error err) {
  // The first failure sticks: every later call returns the same error.
  if (!err) return err;
  if (failed_) return failed_;
  if (v_->own) {
    failed_ = v_->own;
  } else if (err.Is(tarx::ErrNotGzip)) {
    failed_ = errs::Errorf("the cloud folder did not arrive as an archive: %w", err);
  } else if (!v_->current.empty()) {
    failed_ = errs::Errorf("the download was cut off at %s: %w", v_->current, err);
  } else {
    failed_ = errs::Errorf("the download was cut off: %w", err);
  }
  return failed_;
}

errs::Error extract::Feed(std::string_view compressed) {
  if (failed_) return failed_;
  return read(reader_->Feed(compressed));
}

// Lets the caller word a transport failure that broke the stream, naming the file being written at
// the time.
errs::Error extract::Cut(errs::Error err) { return read(std::move(err)); }

errs::Error extract::Finish() {
  if (failed_) return failed_;
  return read(reader_->Finish());
}

namespace {

// Ends a transfer that moves no byte for `limit`: the context it hands out
// is cancelled then, and stalled() says so. A connection that stays open
// but carries nothing would otherwise hold the transfer for ever. Once an
// upload's body is all sent, the other side has `answer` to answer; past
// that the context is cancelled too, and late() says so.
class stallWatch {
 public:
  // The watcher thread starts at once, with the idle clock counting from construction.
  stallWatch(const ctx::Context& parent, std::chrono::milliseconds limit,
             std::chrono::milliseconds answer = std::chrono::milliseconds(0))
      : limit_(limit), answer_(answer) {
    auto [c, cancel] = parent.WithCancel();
    c_ = c;
    cancel_ = cancel;
    last_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] { watch(); });
  }
  // done_ is set and the thread joined before cancel_ releases the child context; the thread may
  // already have returned after firing.
  ~stallWatch() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    cancel_();
  }
  stallWatch(const stallWatch&) = delete;
  stallWatch& operator=(const stallWatch&) = delete;

  const ctx::Context& context() const { return c_; }
  // A byte moved.
  void moved() {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the time moves; the watcher notices at its old deadline, finds a later one and waits
    // again.
    last_ = std::chrono::steady_clock::now();
  }
  // The body is all sent: the rest is the other side's work (an upload's
  // answer), which has the answer limit, not the idle one.
  void sent() {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the first call counts, so the answer clock starts when the body first reports its end.
    if (sent_) return;
    sent_ = true;
    sentAt_ = std::chrono::steady_clock::now();
    cv_.notify_all();
  }
  bool stalled() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stalled_;
  }
  bool late() const {
    std::lock_guard<std::mutex> lock(mu_);
    return late_;
  }
  // "60 seconds", "300 ms".
  std::string limitText() const { return timeutil::Spoken(limit_); }
  std::string answerText() const { return timeutil::Spoken(answer_); }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!done_) {
      // Before sent() the deadline is the last byte plus limit; after it, the send time plus
      // answer. With the default answer of zero, sent() makes the transfer late at once.
      const auto until = sent_ ? sentAt_ + answer_ : last_ + limit_;
      if (std::chrono::steady_clock::now() >= until) {
        (sent_ ? late_ : stalled_) = true;
        cancel_();
        return;
      }
      // Wakes at the deadline, on sent() or on the destructor's notify; each wake recomputes the
      // deadline.
      cv_.wait_until(lock, until);
    }
  }

  const std::chrono::milliseconds limit_, answer_;
  ctx::Context c_ = ctx::Context::Background();
  ctx::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point last_, sentAt_;
  bool done_ = false, sent_ = false, stalled_ = false, late_ = false;
  std::thread thread_;
};

}  // namespace

errs::Result<UploadResult> Client::Upload(const ctx::Context& c, const std::string& name, const Progress& progress,
                                          const Plan& plan) const {
  // The name is checked before the archiver starts, so a bad one costs no work.
  if (!ValidName(name)) {
    return errs::Errorf(
        "%q is not a folder name the session takes (letters, digits, dots, dashes, underscores, spaces)", name);
  }
  // pipe and count are shared so the archiver thread holds them for its whole life; plan is
  // captured by reference and outlives the thread because join comes before return.
  auto pipe = std::make_shared<bodyPipe>();
  auto count = std::make_shared<counter>();
  count->max = kMaxUploadCompressed;
  count->progress = progress;
  std::thread archiver([pipe, count, &plan] {
    errs::Error err = writeArchive(plan, [&](std::string_view b) -> errs::Error {
      // Each archive chunk is counted against kMaxUploadCompressed before it is queued; past the
      // cap the write fails and the archiver stops.
      if (auto cerr = count->write(b)) return cerr;
      return pipe->Write(b);
    });
    // An empty error ends the body cleanly; any other makes the body read fail with it.
    pipe->CloseWrite(err);
  });
  stallWatch watch(c, platform::TransferIdleLimit(), platform::UploadAnswerLimit());
  std::atomic<int64_t> sent{0};
  BodySource body = [pipe, &watch, &sent](httpc::Request& req) {
    req.body_source = [pipe, &watch, &sent](char* buf, size_t n) {
      auto got = pipe->Read(watch.context(), buf, n);
      // A zero-byte read is the end of the body, which switches the watch to the answer limit.
      if (!got.err && got.value == 0) watch.sent();  // the answer has a limit of its own
      if (!got.err && got.value > 0) {
        watch.moved();
        sent += static_cast<int64_t>(got.value);
      }
      return got;
    };
    // The answer may be read one byte past kAnswerCap; it is cut to kAnswerCap before parsing.
    req.max_body = kAnswerCap + 1;
    req.limit_mode = httpc::LimitMode::kCut;
  };
  auto [resp, err] = send(watch.context(), Stream, "POST", "/quorlin/cloud/folders/" + PathEscape(name), {}, body,
                          false, {{"Content-Type", "application/x-tar"}});
  // Closing the read side before join frees an archiver blocked in Write when the request ended
  // early; without it join could wait for ever.
  pipe->CloseRead(err);
  archiver.join();
  // Whatever ended the request, an archive past the limit is the reason.
  if (err.Is(errFolderTooBig) || count->n.load() > kMaxUploadCompressed) return errFolderTooBig;
  if (err && watch.stalled()) {
    return errs::Error::Wrapping(
        format::Sprintf("the upload stalled: nothing moved for %s. Check your connection and send it again.",
                        watch.limitText()),
        {err, ErrCutOff});
  }
  // Everything went out and the cloud never said it took the folder in.
  if (err && watch.late()) {
    return errs::Error::Wrapping(
        format::Sprintf("the folder was sent, but your cloud agent did not confirm it within %s; it may still "
                        "appear as ./shared/%s. Look for it in a session before you send it again.",
                        watch.answerText(), name),
        {err, ErrCutOff});
  }
  // A connection lost once bytes went out cut the transfer; before that,
  // the gateway could not be reached.
  if (err && !c.Done() && sent.load() > 0 && (err.Is(ErrNetwork) || err.Is(httpc::ErrUnexpectedEOF))) {
    // Example: a connection lost after 3 MiB reports "cut off after 3.0 MB".
    return errs::Error::Wrapping(
        format::Sprintf("the upload was cut off after %s. Check your connection and send it again.",
                        Human(sent.load())),
        {err, ErrCutOff});
  }
  if (err) return err;
  if (resp.status != 200) return refusal(resp);
  std::string_view text = resp.body;
  // The body is cut to kAnswerCap before it is parsed.
  if (text.size() > kAnswerCap) text = text.substr(0, kAnswerCap);
  UploadResult result;
  if (auto derr = jsonx::Unmarshal(text, result)) return derr;
  return result;
}

errs::Result<Pulled> Client::Download(const ctx::Context& c, const Source& src, const std::string& destination,
                                      bool replace, const Progress& progress) const {
  // Names and ids become path segments: check them before anything is made.
  std::string path;
  Query query;
  // A sent folder is fetched by name; otherwise the source is the conversation's download, with an
  // optional name query.
  if (!src.SentFolder.empty()) {
    if (!ValidName(src.SentFolder)) {
      return errs::Errorf(
          "%q is not a folder name the session takes (letters, digits, dots, dashes, underscores, spaces)",
          src.SentFolder);
    }
    path = "/quorlin/cloud/folders/" + PathEscape(src.SentFolder);
  } else {
    auto [id, serr] = segment(src.OwnConversation);
    if (serr) return serr;
    path = "/quorlin/cloud/conversations/" + id + "/download";
    if (!src.NameQuery.empty()) query.emplace_back("name", src.NameQuery);
  }

  Pulled out;
  // The destination is made absolute so the scratch folder and the final rename share one parent.
  out.Path = absolute(destination);
  std::string parent = osfs::Dir(out.Path);
  if (auto err = osfs::MkdirAll(parent, 0755)) return err;
  auto exists_msg = [&] {
    return errs::Errorf("%s already exists; pick another folder, or pass --replace to keep the current one beside it",
                        out.Path);
  };
  // Checked early to fail before any download; the rename at the end checks again.
  if (!replace && !osfs::Lstat(out.Path).err) return exists_msg();

  // Always unpack beside the destination and move into place only once
  // every digest matched, so a killed or failed pull leaves nothing there.
  auto [rnd, rerr] = cryptox::RandomBytes(6);
  if (rerr) return rerr;
  // The scratch folder is hidden, named after the destination, with a random suffix.
  std::string work = osfs::Join(parent, "." + osfs::Base(out.Path) + ".pull-" + cryptox::Hex(rnd));
  // mkdir, unlike MkdirAll, fails if the name is taken, so the folder is this pull's alone.
  if (::mkdir(work.c_str(), 0755) != 0) return osfs::FromErrno("mkdir", work, errno);
  auto fail = [&](errs::Error err) -> errs::Result<Pulled> {
    // Every failure from here on removes the scratch folder.
    errs::Ignore(osfs::RemoveAll(work));
    return err;
  };

  extract ex(work);
  counter received;
  received.progress = progress;
  stallWatch watch(c, platform::TransferIdleLimit());
  httpc::StreamHandler handler;
  handler.on_chunk = [&](std::string_view chunk) -> errs::Error {
    watch.moved();
    // Counted only for progress; its result is ignored.
    errs::Ignore(received.write(chunk));
    return ex.Feed(chunk);
  };
  auto [resp, err] = send(watch.context(), Stream, "GET", path, query, nullptr, true, {}, &handler);
  if (err && watch.stalled()) {
    return fail(errs::Error::Wrapping(
        format::Sprintf("the download stalled: nothing arrived for %s, and nothing was written. Check your "
                        "connection and pull again.",
                        watch.limitText()),
        {err, ErrCutOff}));
  }
  if (err) {
    // The unpacker's own words win over the transfer's wrapping of them.
    if (resp.status == 200 && !c.Done()) {
      errs::Error cut = ex.Cut(err);
      // A refusal of the unpacker's own, such as a checksum mismatch, stands as it is; only a
      // network cut or early end gets the advice to pull again.
      if (!cut.Is(httpc::ErrUnexpectedEOF) && !cut.Is(ErrNetwork)) return fail(cut);
      return fail(errs::Error::Wrapping(cut.Text() + "; nothing was written. Check your connection and pull again.",
                                        {cut, ErrCutOff}));
    }
    return fail(err);
  }
  if (resp.status != 200) return fail(refusal(resp));
  // Even after a clean transfer, the unpacker must agree the archive is complete.
  if (auto ferr = ex.Finish()) return fail(ferr);
  out.Files = ex.Files();
  out.Bytes = ex.Bytes();

  // With replace, an existing destination is first renamed aside with a time stamp, then the
  // scratch folder takes its place.
  if (replace && !osfs::Lstat(out.Path).err) {
    auto [aside, aerr] = setAside(out.Path);
    if (aerr) return fail(aerr);
    out.SetAside = aside;
  }
  if (auto mv = osfs::RenameNoReplace(work, out.Path)) {
    // Something created the destination after the early check; the pull is undone rather than
    // overwriting it.
    if (mv.Is(osfs::ErrExist)) return fail(exists_msg());
    return fail(mv);
  }
  return out;
}

}  // namespace cloud

// Folder transfer to and from the cloud agent: what an upload holds (git's
// ignore rules respected), the gzip-compressed tar that travels both ways,
// the safe unpacking of a download with a SHA-256 check per file, and the
// size texts the terminal prints. Upload and Download are members of
// Client (cloud.h).
#pragma once

#include <atomic>
#include <memory>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/tarx/tarx.h"

namespace cloud {

inline constexpr size_t kMaxFolderName = 64;
inline constexpr int64_t kMaxUploadBytes = int64_t{2} << 30;       // file data before compression
inline constexpr int64_t kMaxUploadCompressed = int64_t{512} << 20;
inline constexpr int64_t kMaxDownloadBytes = int64_t{8} << 30;     // file data written
inline constexpr int64_t kMaxDownloadEntries = 500000;

// The compressed upload passed 512 MiB ("%s" is Human(512 MiB)).
inline const errs::Error errFolderTooBig{
    errs::kSentinel,
    "the folder is more than 512.0 MB compressed; push it to git and clone it in your session instead"};

// Running totals of compressed bytes: sent (upload) or received (download).
using Progress = std::function<void(int64_t total)>;

// What one upload sends.
struct Plan {
  std::string Root;                // absolute
  std::vector<std::string> Files;  // relative to Root, in the order found
  int64_t Bytes = 0;               // their summed size
  int64_t Skipped = 0;             // not regular files, or unreadable
  bool Git = false;                // the list came from git
};

struct UploadResult {
  static constexpr std::string_view kJSONName = "cloud.UploadResult";
  std::string Folder;
  std::string Path;  // where the folder landed on the cloud agent
  int64_t Files = 0;
  bool Imported = false;
};

// What a download fetches: a sent folder, or else a conversation's own
// folder (with an optional name passed along).
struct Source {
  std::string SentFolder;
  std::string OwnConversation;
  std::string NameQuery;
};

struct Pulled {
  std::string Path;      // the destination, absolute
  int64_t Files = 0;
  int64_t Bytes = 0;
  std::string SetAside;  // where an earlier folder went; empty when none
};

// A name the session takes for a sent folder.
bool ValidName(std::string_view name);
// A valid name made from a folder's path ("project" when nothing is left).
std::string FolderName(std::string_view path);
errs::Result<Plan> PlanUpload(const std::string& folder);
// The size as the terminal prints it: "512.0 MB", "2 KB", "1023 B".
std::string Human(int64_t n);

// Internals, open to tests.

// Counts bytes on their way through. Past `max` (when above 0) a write
// fails with errFolderTooBig and passes nothing; exactly `max` passes.
struct counter {
  std::atomic<int64_t> n{0};
  int64_t max = 0;
  Progress progress;
  errs::Error write(std::string_view chunk);
};

// Writes the plan's files as a gzip-compressed tar into `sink`.
errs::Error writeArchive(const Plan& plan, const tarx::Sink& sink);

// Unpacks a download into `folder`: fed the compressed bytes in pieces,
// then finished. Checks names, limits and every file's digest.
class extract {
 public:
  explicit extract(std::string folder);
  ~extract();
  extract(const extract&) = delete;
  extract& operator=(const extract&) = delete;
  errs::Error Feed(std::string_view compressed);
  errs::Error Finish();
  // The transfer failed: our own refusal when there was one, else `err` as
  // a cut, naming the file it cut.
  errs::Error Cut(errs::Error err);
  int64_t Files() const;
  int64_t Bytes() const;

 private:
  class visitor;
  std::unique_ptr<visitor> v_;
  std::unique_ptr<tarx::Reader> reader_;
  errs::Error failed_;
  errs::Error read(errs::Error err);
};

// The target of an archive entry inside `folder`; empty for the folder
// itself; an error for a name that would land outside.
errs::Result<std::string> safeName(const std::string& folder, const std::string& name);
// Moves `path` to the first free "PATH.previous-STAMP[-N]" and gives that name.
errs::Result<std::string> setAside(const std::string& path);

}  // namespace cloud

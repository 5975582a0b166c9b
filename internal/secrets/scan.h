// The scan of the AI tools' files for keys that reached the disk without
// passing the write check: the tools' configuration, instruction files,
// histories and transcripts, shell histories and the projects the tools
// know. It reads at most a budget per pass, resumes files that only grow
// where it stopped, and reads nothing while a finished scan is under an
// hour old. Folders that hold credentials are never read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/jsonx/record.h"
#include "internal/secrets/secrets.h"
#include "internal/timeutil/timeutil.h"

namespace secrets {

// The scan's state file in the state folder.
inline constexpr std::string_view kScanFile = "secrets-scan.json";

// Limits of one scan.
inline constexpr int64_t kScanBudget = 64LL << 20;     // bytes read per scan
inline constexpr int64_t kScanFileCap = 8LL << 20;     // of a file that is not append-only
inline constexpr int64_t kScanChunk = 1LL << 20;
inline constexpr int64_t kScanCarry = 16LL << 10;      // re-read across chunks and resumes
inline constexpr size_t kScanFindingsPerFile = 20;
inline constexpr size_t kScanWalkFiles = 5000;         // per walked folder
inline constexpr size_t kScanProjects = 500;
inline constexpr timeutil::Duration kScanReuse = std::chrono::hours(1);

// Claude Code's, Codex's and Claude Desktop's folders, as the tool table
// gives them.
std::string ClaudeDir(const std::string& home);
std::string CodexDir(const std::string& home);
std::string ClaudeDesktopDir(const std::string& home);

// The project folders Claude Code (".claude.json") and Codex (its
// config.toml's [projects."..."] tables) know, each with the client that
// listed it; Claude Code's listing wins.
std::map<std::string, std::string> Projects(const std::string& home);

// One file to scan. `append`: the file only grows at its end and is
// resumed where the last scan stopped.
struct target {
  std::string path;
  std::string client;
  bool append = false;
  bool operator==(const target&) const = default;
};

// Every file to scan, without duplicates or anything below a credential
// folder, in a fixed order: the tools' own files, shell histories, project
// files, then the walked transcript folders.
std::vector<target> Targets(const std::string& home);

// Whether `path` is one of the credential folders and files
// (credentialPaths) or below one, measured against `home`.
bool underCredentialPath(std::string_view path, std::string_view home);

// A key found at the very end of what was read of a file that grows: the
// next read may show it longer, and then it replaces this finding.
struct tailKey {
  static constexpr std::string_view kJSONName = "secrets.tailKey";
  std::string Fingerprint;
  int64_t Start = 0;  // where the value began in the file
};
template <class V>
void Fields(V& v, tailKey& t) {
  v("fingerprint", t.Fingerprint);
  v("start", t.Start);
}

// What the last scan knew of one file.
struct fileState {
  static constexpr std::string_view kJSONName = "secrets.fileState";
  int64_t Size = 0;
  int64_t MTime = 0;   // Unix nanoseconds
  int64_t Offset = 0;  // bytes read
  std::string Mark;    // append-only files: identifies the read part
  std::vector<Finding> Findings;
  std::vector<tailKey> Tail;
};
template <class V>
void Fields(V& v, fileState& f) {
  v("size", f.Size);
  v("mtime", f.MTime);
  v("offset", f.Offset);
  v("mark", f.Mark, jsonx::OmitEmpty);
  v("findings", f.Findings, jsonx::OmitEmpty);
  v("tail", f.Tail, jsonx::OmitEmpty);
}

struct scanState {
  static constexpr std::string_view kJSONName = "secrets.scanState";
  timeutil::Time ScannedAt;
  bool Pending = false;  // the last scan ran out of budget
  std::map<std::string, fileState> Files;

  // Every file's findings, by path and then fingerprint.
  std::vector<Finding> findings() const;
  // `filesText`, when given, is the text of Files as loadScanState found it,
  // and Files must not have changed since: written as it is, it spares
  // encoding every entry again.
  errs::Error save(const std::string& path, std::string_view filesText = {}) const;
};
template <class V>
void Fields(V& v, scanState& s) {
  v("scanned_at", s.ScannedAt);
  v("pending", s.Pending, jsonx::OmitEmpty);
  v("files", s.Files, jsonx::NonNil);
}

// What loadScanState gives besides the state, for a file in the form save
// writes.
struct scanLoad {
  std::string raw;             // the file's text
  std::string_view filesText;  // the text of "files", in raw
  // Asked with the state's time and pending mark before its entries: yes
  // leaves Files empty and gathers the entries' findings, as
  // scanState::findings gives them, in `findings` instead.
  std::function<bool(const scanState&)> findingsOnly;
  bool onlyFindings = false;  // whether it said yes
  std::vector<Finding> findings;
};

// The state in the file; an empty one when it is missing, invalid or has
// no "files".
scanState loadScanState(const std::string& path, scanLoad* load = nullptr);

// 16 hex digits over the first min(offset, 4096) bytes of the open file and
// the as many bytes that end at offset; "" when the file is shorter than
// the first block or cannot be read.
std::string mark(int fd, int64_t offset);

// Scans the home folder's targets and gives every finding, sorted by path
// and fingerprint. A budget of 0 or less is kScanBudget; `force` reads
// again even when a finished scan is recent. The only error is a failure
// to save the state, which comes with the findings.
errs::Result<std::vector<Finding>> Scan(const std::string& home, const std::string& statePath,
                                        std::string_view salt, timeutil::Time now, int64_t budget,
                                        bool force);

}  // namespace secrets

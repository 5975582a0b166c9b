// The organization's skills: fetched from the model gateway, written as
// folders "tolvane-<slug>" into an AI tool's skills folder, and recorded in
// a state file (one per tool and skills folder) that says which folders this
// program wrote and what they held. Folders a person or another program put
// there are never replaced or removed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpc/httpc.h"
#include "internal/jsonx/record.h"
#include "internal/timeutil/timeutil.h"

namespace skills {

// The gateway does not serve skills (404).
inline const errs::Error ErrNoSkills{errs::kSentinel, "this tolvane install does not share skills yet"};

// Answers larger than this are refused.
inline constexpr size_t kAnswerLimit = 8 << 20;

// Names on disk inside a skills folder.
inline constexpr std::string_view kPrefix = "tolvane-";
inline constexpr std::string_view kTmpPrefix = ".tolvane-tmp-";
inline constexpr std::string_view kOldPrefix = ".tolvane-old-";

struct File {
  static constexpr std::string_view kJSONName = "skills.File";
  std::string Path;  // relative to the skill's folder, slash-separated
  std::string Content;
};
template <class V>
void Fields(V& v, File& f) {
  v("path", f.Path);
  v("content", f.Content);
}

struct Skill {
  static constexpr std::string_view kJSONName = "skills.Skill";
  std::string Slug;
  std::string Name;
  std::string Version;
  std::string Sha;  // opaque; compared for equality only
  std::vector<File> Files;
  bool Held = false;  // not written; an earlier copy stays as it is
};
template <class V>
void Fields(V& v, Skill& s) {
  v("slug", s.Slug);
  v("name", s.Name);
  v("version", s.Version, jsonx::OmitEmpty);
  v("sha", s.Sha);
  v("files", s.Files);
  v("held", s.Held, jsonx::OmitEmpty);
}

// The gateway's answer. `SyncSkills` is required (Claude Code's switch);
// a missing `SyncCodex` means off.
struct Answer {
  static constexpr std::string_view kJSONName = "skills.Answer";
  std::optional<bool> SyncSkills;
  std::optional<bool> SyncCodex;
  std::vector<Skill> Skills;

  // The answer as Codex sees it: its own switch in place of Claude Code's.
  Answer ForCodex() const;
};
template <class V>
void Fields(V& v, Answer& a) {
  v("sync_skills", a.SyncSkills);
  v("sync_codex", a.SyncCodex, jsonx::OmitEmpty);
  v("skills", a.Skills);
}

// One folder this program wrote and keeps.
struct Owned {
  static constexpr std::string_view kJSONName = "skills.owned";
  std::string Sha;
  std::string Digest;               // the folder digest of what was written
  std::vector<std::string> Files;  // relative paths, sorted
  std::string Name;
};
template <class V>
void Fields(V& v, Owned& o) {
  v("sha", o.Sha);
  v("digest", o.Digest);
  v("files", o.Files);
  v("name", o.Name, jsonx::OmitEmpty);
}

struct State {
  static constexpr std::string_view kJSONName = "skills.State";
  std::string Etag;  // of the answer last applied in full
  bool Off = false;  // sharing was off at the last application
  std::map<std::string, Owned> Skills;
};
template <class V>
void Fields(V& v, State& s) {
  v("etag", s.Etag, jsonx::OmitEmpty);
  v("off", s.Off, jsonx::OmitEmpty);
  v("skills", s.Skills, jsonx::NonNil);
}

// One tool's outcome.
struct Outcome {
  static constexpr std::string_view kJSONName = "skills.Result";
  std::string Status;  // "synced", "off", "failed", "unavailable" or "not_installed"
  int64_t Count = 0;
  std::vector<std::string> Names;  // sorted display names
  std::string Message;
};
template <class V>
void Fields(V& v, Outcome& o) {
  v("status", o.Status);
  v("count", o.Count);
  v("names", o.Names, jsonx::OmitEmpty);
  v("message", o.Message, jsonx::OmitEmpty);
}

// The outcome of a pass: Claude Code's, with Codex's nested.
struct Result : Outcome {
  std::optional<Outcome> Codex;
};
template <class V>
void Fields(V& v, Result& r) {
  Fields(v, static_cast<Outcome&>(r));
  v("codex", r.Codex, jsonx::OmitEmpty);
}

// What a fetch brought: the answer and its ETag, or only the flag that
// the offered ETag still holds.
struct Fetched {
  Answer answer;
  std::string etag;
  bool notModified = false;
};

// GET <gateway>/quorlin/skills?codex=1, offering `etag` when not empty.
// 401 is policy::ErrGatewayRefused, 404 ErrNoSkills.
errs::Result<Fetched> Fetch(const ctx::Context& c, const httpc::Client& http, const std::string& gateway,
                            const std::string& token, const std::string& etag);

// The state in `path`; never fails (an unreadable file is an empty state).
// A slug that is not usable is dropped, and the ETag with it.
State LoadState(const std::string& path);
errs::Error saveState(const std::string& path, const State& s);

// Whether every folder the state owns in `dir` holds what was written.
bool Intact(const std::string& dir, const State& s);

// Brings `dir` in line with the answer (as this tool sees it) and saves the
// state with `etag`.
Outcome Apply(const std::string& dir, const std::string& state_path, const State& s, const Answer& a,
              const std::string& etag);
// Removes every owned folder and saves what is left; `word` is the status
// when all went.
Outcome Off(const std::string& dir, const std::string& state_path, const State& s, const std::string& word);

// The display names of the owned folders, sorted.
std::vector<std::string> OwnedNames(const State& s);

// Internal, for tests.
bool validSlug(std::string_view slug);
// The cleaned relative path, or none when it could leave its folder.
std::optional<std::string> safePath(std::string_view path);
// The folder digest: SHA-256 over every non-folder entry below `dir`
// (path, NUL, content, NUL in byte order of the paths).
errs::Result<std::string> digestOnDisk(const std::string& dir);
// Writes one skill into dir/tolvane-<slug>, replacing what is there.
errs::Result<Owned> write(const std::string& dir, const Skill& skill);
// 12 lower-case hex digits from 6 random bytes.
errs::Result<std::string> randomSuffix();
// Removes the assembly and old-copy folders a killed write left in `dir`
// when they are older than ten minutes.
void sweep(const std::string& dir, const timeutil::Time& now);

}  // namespace skills

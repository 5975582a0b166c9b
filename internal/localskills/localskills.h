// Skills people make in Claude Code's skills folder: the organization's rule
// for them ("allow", "report", "block"), the list the report carries, the
// skills an earlier version set aside and `restore-skills`, which puts them
// back, and the fingerprint of a skills folder.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/errs/errs.h"
#include "internal/jsonx/record.h"

namespace localskills {

// "allow", "report" or "block" (ranked 0, 1, 2).
using Mode = std::string;
// Trimmed and lower-cased; anything else is "allow".
Mode Parse(std::string_view text);
// `b` when it is stricter than `a`, else `a`.
Mode Stricter(std::string_view a, std::string_view b);

// The report lists at most this many skills.
inline constexpr size_t kListed = 50;

struct Skill {
  static constexpr std::string_view kJSONName = "localskills.Skill";
  std::string Name;    // the folder name
  std::string Sha256;  // of SKILL.md
  bool Held = false;   // set aside by an earlier version
};
template <class V>
void Fields(V& v, Skill& s) {
  v("name", s.Name);
  v("sha256", s.Sha256, jsonx::OmitEmpty);
  v("held", s.Held, jsonx::OmitEmpty);
}

// The step's outcome.
struct Run {
  static constexpr std::string_view kJSONName = "localskills.Run";
  std::string Mode;    // the rule in force
  std::string Status;  // "ok", "failed" or "not_installed"
  std::vector<Skill> Skills;  // sorted by name, at most kListed
  int64_t Count = 0;          // found before the cut, held ones included
  int64_t HeldCount = 0;
  std::string Message;
};
template <class V>
void Fields(V& v, Run& r) {
  v("mode", r.Mode);
  v("status", r.Status);
  v("skills", r.Skills, jsonx::NonNil);
  v("count", r.Count);
  v("held_count", r.HeldCount, jsonx::OmitEmpty);
  v("message", r.Message, jsonx::OmitEmpty);
}

// A skill an earlier version set aside.
struct Held {
  static constexpr std::string_view kJSONName = "localskills.held";
  std::string Name;
  std::string Path;  // where the copy is
  std::string Sha256;
};
template <class V>
void Fields(V& v, Held& h) {
  v("name", h.Name);
  v("path", h.Path);
  v("sha256", h.Sha256, jsonx::OmitEmpty);
}

struct heldState {
  static constexpr std::string_view kJSONName = "localskills.state";
  std::vector<Held> Items;
};
template <class V>
void Fields(V& v, heldState& s) {
  v("held", s.Items, jsonx::NonNil);
}

// Where the step works: Claude Code's skills folder, the folder of the
// set-aside copies, the held-skills state file, the rule and the
// organization's folder names.
struct Folders {
  std::string Dir;
  std::string HeldDir;
  std::string StatePath;
  Mode Rule;
  std::set<std::string> Names;
};

// Lists the skills people keep, and those set aside.
Run Apply(const Folders& p);

// What restore-skills did.
struct Restored {
  int64_t count = 0;
  std::vector<std::string> notes;
};
// Puts the set-aside skills back into `p.Dir`; never replaces anything.
errs::Result<Restored> Restore(const Folders& p);

// 16 hex digits over each skill folder's name and its SKILL.md's size and
// time; "none" when the folder cannot be listed.
std::string Fingerprint(const std::string& dir);

// "tolvane-<slug>" for every slug the organization skills state records.
errs::Result<std::set<std::string>> QuorlinOwned(const std::string& state_path);

// The places where AI tools look for skills, for the write test: a folder
// directly inside a watched folder is one skill. Letter case is ignored.
struct Places {
  std::string Home;
  // Claude Code's skills folder, ~/.claude/skills, Codex's skills folder,
  // ~/.codex/skills, ~/.agents/skills.
  std::vector<std::string> Watched;
  std::set<std::string> OrgNames;  // lower-case "tolvane-<slug>" folders of the organization

  // The path as a person's shell would read it: the home prefixes, a
  // leading tilde and $NAME / ${NAME} replaced, backslashes made slashes.
  std::string expand(std::string_view text) const;
  // The cleaned absolute path when it is a skills place outside the
  // organization's folders; empty otherwise.
  std::string pathHit(std::string_view path, std::string_view cwd) const;
  // Whether a text names a skills place outside the organization's folders.
  bool textHit(std::string_view text) const;
  bool owned(std::string_view name) const;
  // The first place a shell command would write a skill to; empty when none.
  std::string shellHit(std::string_view command, std::string_view cwd, int depth = 0) const;

  std::string copyHit(const std::string& name, const std::vector<std::string>& args, std::string_view cwd) const;
  std::string downloadHit(const std::string& name, const std::vector<std::string>& args, std::string_view cwd) const;
  std::string interpreterHit(const std::string& name, const std::vector<std::string>& args, std::string_view cwd,
                             int depth) const;
  std::string tarHit(const std::vector<std::string>& args, std::string_view cwd) const;
  std::string argHit(const std::string& value, std::string_view cwd) const;
};

// The first place outside the organization's skill folders that a tool's
// action would write a skill to (file paths, patch headers, shell
// commands); empty when it would write none. `tool_input` is the event's
// decoded "tool_input".
std::string WriteTarget(std::string_view tool_name, const nlohmann::json& tool_input, std::string_view cwd,
                        const Places& places);

// One simple command of a shell command line.
struct segment {
  std::vector<std::string> words;
  std::vector<std::string> redirects;  // output redirection targets, without the null devices
  // Bodies of the here-documents after this command's line: views into the
  // command text, shared by every command of that line.
  std::vector<std::string_view> heredocs;
};
// The segments of `command`, whose here-document bodies point into it.
std::vector<segment> splitShell(std::string_view command);
size_t skipHeredocs(std::string_view text, size_t start, const std::vector<std::string>& delimiters);
std::string commandText(const nlohmann::json& v);
bool isPatch(std::string_view text);
bool gitReadOnly(const std::vector<std::string>& args);
bool inPlace(const std::string& name, const std::vector<std::string>& args);
bool isAssignment(std::string_view word);
std::vector<std::string> argValues(const std::string& word);
bool looksLikePath(std::string_view word);

// Internal, for tests.
errs::Result<std::vector<Held>> loadState(const std::string& path);
errs::Error save(const std::string& path, const std::vector<Held>& held);
errs::Result<std::vector<Held>> reconcile(const std::string& path, std::vector<Held> held);
struct scanned {
  std::vector<Skill> skills;
  std::vector<std::string> notes;
};
errs::Result<scanned> scan(const std::string& dir, const std::set<std::string>& names);
errs::Result<std::string> fileDigest(const std::string& path);

}  // namespace localskills

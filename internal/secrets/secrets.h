// The write guard's core: the key detector, the findings an AI tool's action
// leaves behind (salted fingerprints, never values), the findings queue that
// hook processes append to and the keys-on-disk pass drains, and the rule
// words an installed hook enforces.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/errs/errs.h"
#include "internal/timeutil/timeutil.h"

namespace secrets {

// ---- Detector ----

// One key found. Value holds the key's exact bytes: fingerprint it, then
// drop it; it never leaves memory.
struct Match {
  std::string Kind;
  std::string Value;
};

// Every key in the text, each value once, in the order the rules find them
// (rule by rule, then by position). When two rules find one value the first
// rule's kind stands. Any bytes are accepted.
std::vector<Match> Find(std::string_view text);
// The same keys in the same order, each handed to `visit` with its kind (a
// text that lives as long as the program) and its bytes in `text`, so a
// caller that turns them into something smaller never holds them all.
void FindEach(std::string_view text, const std::function<void(const char* kind, std::string_view value)>& visit);

// The text with every occurrence of every key Find reports replaced by
// "[key]", longest value first; at most kMaxSafePath bytes come back.
inline constexpr size_t kMaxSafePath = 4096;
std::string SafePath(std::string_view text);

// The path with the home folder written as "~".
std::string Tilde(std::string_view path, std::string_view home);

// "env", "history", "transcript", "cache", "dotfile", "config" or "project".
std::string Classify(std::string_view path, std::string_view home);

// ---- Rules ----

// A rule word: "allow" < "report" < "block".
using Mode = std::string;
inline constexpr std::string_view kAllow = "allow";
inline constexpr std::string_view kReport = "report";
inline constexpr std::string_view kBlock = "block";

// What one installed hook enforces: the keys rule and the rule for skills
// people make (only "allow" or "block").
struct HookModes {
  Mode Keys{kAllow};
  Mode Skills{kAllow};
  // What `want` asks that this hook does not already enforce.
  HookModes Missing(const HookModes& want) const;
  bool operator==(const HookModes&) const = default;
};

// The rule word, or "allow" for anything else (trimmed, any case).
Mode Parse(std::string_view text);
// Device management's keys rule: "" and the three words; anything else is
// "allow" and an error naming the key.
errs::Result<Mode> ParseMDM(std::string_view text);
// The stricter of the two (a on a tie).
Mode Stricter(std::string_view a, std::string_view b);
HookModes NewHookModes(std::string_view keys, std::string_view skills);

// ---- Findings ----

// One key seen: by kind, masked path and salted fingerprint.
struct Finding {
  static constexpr std::string_view kJSONName = "secrets.Finding";
  std::string Client;
  std::string Kind;
  std::string Path;
  std::string PathClass;
  std::string Action;  // "reported" or "blocked"
  std::string Fingerprint;
  timeutil::Time At;   // the zero time when unknown; always written

  // fingerprint|path|action|client and fingerprint|path|client.
  std::string Key() const;
  std::string SameCall() const;
  bool operator==(const Finding& o) const {
    return Client == o.Client && Kind == o.Kind && Path == o.Path && PathClass == o.PathClass &&
           Action == o.Action && Fingerprint == o.Fingerprint && At.Equal(o.At);
  }
};

template <class V>
void Fields(V& v, Finding& f) {
  v("client", f.Client);
  v("kind", f.Kind);
  v("path", f.Path);
  v("path_class", f.PathClass);
  v("action", f.Action);
  v("fingerprint", f.Fingerprint);
  v("at", f.At);
}

// Compact JSON, keys in the record's order, "<", ">" and "&" escaped, the
// time in UTC.
errs::Result<std::string> EncodeFinding(const Finding& f);
// One queue line; an error for anything that is not a Finding object.
errs::Result<Finding> DecodeFinding(std::string_view line);

// The JSON object an AI tool hands the hook.
struct HookEvent {
  static constexpr std::string_view kJSONName = "secrets.HookEvent";
  std::string ToolName;
  nlohmann::json ToolInput;  // as it came; null when absent
  std::string Cwd;
};
template <class V>
void Fields(V& v, HookEvent& e) {
  v("tool_name", e.ToolName);
  v("tool_input", e.ToolInput);
  v("cwd", e.Cwd);
}

// The event in a whole JSON text; an error for invalid JSON, a value other
// than an object or null, or a member of the wrong type.
errs::Result<HookEvent> ParseHookEvent(std::string_view text);

// What one event would write: the file (or the working folder when it
// names none) and the keys in what it adds.
struct Inspection {
  std::string Path;
  bool NoFile = false;
  std::vector<Match> Matches;

  // One finding per match, without a time.
  std::vector<Finding> Findings(std::string_view salt, const std::string& client,
                                const std::string& action, std::string_view home) const;
};

Inspection Inspect(std::string_view tool_name, const nlohmann::json& tool_input, std::string_view cwd);

// A key of an event as the hook holds it: a view of its bytes and its
// kind, in 16 bytes.
class KeyView {
 public:
  KeyView(const char* kind, std::string_view value);
  const char* Kind() const;
  std::string_view Value() const { return {data_, len_}; }

 private:
  const char* data_;
  uint32_t len_;  // a key is never longer than its rule's window
  uint8_t kind_;
};
// Inspect's answer with the keys as views into the tool input, which must
// outlive it (or into a patch's added lines, which it keeps): one event may
// hold hundreds of thousands of keys, and the hook turns each into a line
// of the queue without holding a copy of them all.
struct InspectionView {
  std::string Path;
  bool NoFile = false;
  std::deque<KeyView> Keys;
  std::deque<std::string> Added;

  // The finding of key i, without a time.
  Finding FindingOf(size_t i, std::string_view salt, const Finding& common) const;
};
InspectionView InspectKeys(std::string_view tool_name, const nlohmann::json& tool_input, std::string_view cwd);
// The fields every finding of an inspection of `path` shares: the client,
// the masked path, the path class ("history" for an event that names no
// file) and the action.
Finding CommonFinding(const std::string& path, bool no_file, const std::string& client, const std::string& action,
                      std::string_view home);
// The same over the tool input's JSON text; text that does not parse has
// nothing to search.
Inspection Inspect(std::string_view tool_name, std::string_view tool_input, std::string_view cwd);

// Helpers of Inspect.
std::string addedLines(std::string_view text);
bool isPatch(std::string_view text);
void collect(const nlohmann::json& value, const std::string& key, std::vector<std::string>& out);

// The first 16 hex digits of HMAC-SHA-256(salt, value).
std::string Fingerprint(std::string_view salt, std::string_view value);

// ---- State files ----

inline constexpr std::string_view kSaltFile = "secrets-salt";
inline constexpr std::string_view kQueueFile = "secrets-queue.jsonl";
inline constexpr std::string_view kDrainingFile = "secrets-queue.jsonl.draining";
// A draining entry that could not be read is renamed to this and a random tag.
inline constexpr std::string_view kSetAsidePrefix = "secrets-queue.jsonl.unreadable-";
// A queue larger than this takes no new batch.
inline constexpr int64_t kQueueLimit = 262144;
// Queue lines longer than this are skipped.
inline constexpr size_t kMaxQueueLine = 1 << 20;

inline const errs::Error ErrQueueFull{errs::kSentinel, "the findings queue is full"};
inline const errs::Error ErrQueueBusy{errs::kSentinel, "the findings queue stayed locked"};
// Run as root in another person's state folder, a file could not be handed
// to that person; nothing root-owned was left there.
inline const errs::Error ErrNotOwner{errs::kSentinel,
                                     "running as root, could not give a file to the state folder's owner"};

// The state folder's salt, made on first use. Processes racing to make it
// all end up with the one on disk.
errs::Result<std::string> Salt(const std::string& dir);

// Appends the findings to the queue as one batch of whole lines; with
// ErrQueueBusy (the pass held the queue too long) or a queue that is not a
// plain file (atomicfile::ErrNotRegular) nothing was written.
errs::Error Enqueue(const std::string& dir, const std::vector<Finding>& findings);
// The same for `count` findings made one by one by `at`: the batch goes out
// in writes of whole lines of about 1 MiB, all under the one lock, so a
// batch of any size never sits in memory whole.
errs::Error Enqueue(const std::string& dir, size_t count, const std::function<Finding(size_t i)>& at);

// Takes the queue over and reads it. Call done once the findings are kept
// elsewhere: it deletes what was read. On failure done does nothing. A
// queue that is not a plain file (a FIFO, a link) is removed unread, with
// an error wrapping atomicfile::ErrNotRegular. A folder or a file that
// cannot be read is removed when it holds nothing and otherwise set aside
// (kSetAsidePrefix), with an error that says which; the next call takes the
// queue again.
struct Drained {
  std::vector<Finding> findings;
  std::function<void()> done;
};
errs::Result<Drained> Drain(const std::string& dir);

// The queue's and the draining file's sizes together; 0 when both are missing.
int64_t QueueSize(const std::string& dir);

#ifdef TOLVANE_TEST_HOOKS
// Bytes handed to the regular-expression engine since the last reset, so
// tests can hold the detector to linear work.
uint64_t BytesMatched();
void ResetBytesMatched();
#endif

}  // namespace secrets

/*
 * Converts the agent State to and from the indented JSON text of its state file, and loads and
 * saves that file in the store folder. EncodeState writes fields in a fixed order, leaves out
 * empty ones, and splices the JSON-valued fields in as raw JSON values. DecodeState parses the
 * text, reads the typed fields through one ObjectReader whose error is returned at the end, and
 * recovers each JSON field's text from the original input with members. Load reads through
 * atomicfile::ReadState and reports a damaged or absent file as osfs::ErrNotExist. Save creates
 * the folder with mode 0700 before writing.
 */
#include "internal/agent/state.h"

#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/format/format.h"

#include "internal/atomicfile/atomicfile.h"
#include "internal/jsonx/jsonx.h"
#include "internal/osfs/osfs.h"
#include "internal/store/store.h"

namespace agent {
namespace {

// The record name handed to every ObjectReader built from the state file's text.
constexpr std::string_view kRecordName = "agent.State";
constexpr std::string_view kStateFile = "state.json";

using OJ = nlohmann::ordered_json;

// An unset optional time leaves its key out of the file entirely.
void putTime(OJ& out, const char* key, const std::optional<timeutil::Time>& t) {
  if (t) out[key] = timeutil::FormatRFC3339Nano(*t);
}
void putText(OJ& out, const char* key, const std::string& s) {
  if (!s.empty()) out[key] = s;
}
// The stored text is inserted as a JSON value rather than a quoted string; empty means unset and
// leaves the key out.
void putRaw(OJ& out, const char* key, const std::string& s) {
  if (!s.empty()) out[key] = jsonx::Raw(s);
}

// Only a present value sets `out`; the tests show that a JSON null also leaves it unset.
void readTime(jsonx::ObjectReader& r, std::string_view key, std::optional<timeutil::Time>& out) {
  if (r.Get(key) == nullptr) return;
  timeutil::Time t;
  r.Time(key, t);
  out = t;
}

// The members of a top-level object with the text of each value as it
// stands, so a JSON field keeps its key order and numbers. `text` has been
// parsed already.
std::vector<std::pair<std::string, std::string_view>> members(std::string_view text) {
  // `i` is the scan position shared by both lambdas below.
  std::vector<std::pair<std::string, std::string_view>> out;
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  };
  // Parses one value at `i`, returns it with its exact slice (trailing whitespace excluded), then
  // moves `i` past the value and the whitespace after it.
  auto value = [&]() -> std::optional<std::pair<nlohmann::json, std::string_view>> {
    skip();
    size_t used = 0;
    auto [v, err] = jsonx::ParseFirst(text.substr(i), &used);
    if (err) return std::nullopt;
    std::string_view raw = text.substr(i, used);
    i += used;
    skip();
    return std::pair{std::move(v), raw};
  };
  skip();
  // Anything but an object yields no members.
  if (i >= text.size() || text[i] != '{') return out;
  ++i;
  for (;;) {
    auto key = value();
    // Ends the scan at the closing brace, including the empty object, since `}` is neither a key
    // nor followed by ':'. For example, {"a": 1, "b": [2]} gives ("a","1") and ("b","[2]").
    if (!key || !key->first.is_string() || i >= text.size() || text[i] != ':') return out;
    ++i;
    auto v = value();
    if (!v) return out;
    // The key is stored decoded, with escapes resolved; the value stays as raw text.
    out.emplace_back(key->first.get<std::string>(), v->second);
    if (i >= text.size() || text[i] != ',') return out;
    ++i;
  }
}

// A JSON field holds the compact text of its value as written in the file
// (the last of repeated keys, an exact key before one matched without
// regard to case, as the reader matches); null leaves it empty.
void readRaw(jsonx::ObjectReader& r, std::string_view key,
             const std::vector<std::pair<std::string, std::string_view>>& all, std::string& out) {
  // A missing or null field leaves `out` empty.
  if (r.Get(key) == nullptr) return;
  std::string_view exact, folded;
  // Later matches overwrite earlier ones, so the last repeated key wins, and an exact match is
  // used before a case-folded one. For example, "Results" fills results only through `folded`.
  for (const auto& [name, raw] : all) {
    if (name == key) exact = raw;
    if (format::EqualFold(name, key)) folded = raw;
  }
  auto [text, err] = compactJSON(exact.empty() ? folded : exact);
  if (err) return r.Fail(err);
  out = std::move(text);
}

}  // namespace

// Empty input is refused here, because there is no value to re-encode.
errs::Result<std::string> compactJSON(std::string_view text) {
  if (text.empty()) return errs::Error::New("unexpected end of JSON input");
  return jsonx::Encode(jsonx::Raw(text));
}

// The keys appear in the order they are set here, because ordered_json keeps insertion order.
errs::Result<std::string> EncodeState(const State& s) {
  OJ out = OJ::object();
  out["checked_at"] = timeutil::FormatRFC3339Nano(s.CheckedAt);
  putTime(out, "applied_at", s.AppliedAt);
  out["signed_in"] = s.SignedIn;
  // A zero revision is left out, and decoding a missing one leaves 0, so the round trip is
  // unchanged.
  if (s.Revision != 0) out["revision"] = s.Revision;
  putTime(out, "policy_expires", s.Expires);
  putRaw(out, "results", s.Results);
  putText(out, "last_error", s.LastError);
  putText(out, "signed_in_as", s.SignedInAs);
  if (s.ReportPending) out["report_pending"] = true;
  if (s.AgentPID != 0) out["agent_pid"] = s.AgentPID;
  putTime(out, "update_checked_at", s.UpdateCheckedAt);
  putText(out, "update_latest", s.UpdateLatest);
  putText(out, "update_error", s.UpdateError);
  putRaw(out, "mcp", s.MCP);
  putRaw(out, "skills", s.Skills);
  putRaw(out, "local_skills", s.LocalSkills);
  putRaw(out, "secrets", s.Secrets);
  putText(out, "fingerprint", s.Fingerprint);
  putText(out, "policy_notes", s.PolicyNotes);
  return jsonx::Encode(out, {.indent = true});
}

errs::Result<State> DecodeState(std::string_view text) {
  auto [v, perr] = jsonx::ParseKeepNumbers(text);
  if (perr) return perr;
  State s;
  jsonx::ObjectReader r(v, kRecordName);
  // When the text is valid JSON but not an object, the reader's own error is returned with an
  // empty State.
  if (!v.is_object()) return {s, r.Err()};  // the reader refused anything but an object or null
  // The original text is scanned again so that the JSON fields keep their key order and number
  // spelling as written.
  auto all = members(text);
  r.Time("checked_at", s.CheckedAt);
  readTime(r, "applied_at", s.AppliedAt);
  r.Bool("signed_in", s.SignedIn);
  r.Int("revision", s.Revision);
  readTime(r, "policy_expires", s.Expires);
  readRaw(r, "results", all, s.Results);
  r.Str("last_error", s.LastError);
  r.Str("signed_in_as", s.SignedInAs);
  r.Bool("report_pending", s.ReportPending);
  r.Int("agent_pid", s.AgentPID);
  readTime(r, "update_checked_at", s.UpdateCheckedAt);
  r.Str("update_latest", s.UpdateLatest);
  r.Str("update_error", s.UpdateError);
  readRaw(r, "mcp", all, s.MCP);
  readRaw(r, "skills", all, s.Skills);
  readRaw(r, "local_skills", all, s.LocalSkills);
  readRaw(r, "secrets", all, s.Secrets);
  r.Str("fingerprint", s.Fingerprint);
  r.Str("policy_notes", s.PolicyNotes);
  // A field of the wrong type still returns the State as filled so far, together with the error.
  return {s, r.Err()};
}

errs::Result<std::string> statePath() {
  auto [dir, err] = store::Dir();
  if (err) return err;
  return osfs::Join(dir, kStateFile);
}

errs::Result<State> Load() {
  auto [path, perr] = statePath();
  if (perr) return {State{}, perr};
  State s;
  auto [read, err] = atomicfile::ReadState(path, [&](std::string_view text) {
    auto [decoded, derr] = DecodeState(text);
    if (derr) return derr;
    s = std::move(decoded);
    return errs::Error();
  });
  // A damaged file is reported and then treated as missing, so the caller starts from an empty
  // state.
  if (err.Is(atomicfile::ErrDamaged)) {
    atomicfile::Report(path, err.Text() + "; the next check writes it again");
    return {State{}, osfs::ErrNotExist};
  }
  if (err) return {State{}, err};
  // If nothing was read, there was no file or it was blank.
  if (!read) return {State{}, osfs::ErrNotExist};
  return s;
}

errs::Error Save(const State& s) {
  auto [path, perr] = statePath();
  if (perr) return perr;
  // The folder is created before the write, with owner-only access.
  if (auto err = osfs::MkdirAll(osfs::Dir(path), 0700)) return err;
  auto [text, eerr] = EncodeState(s);
  if (eerr) return eerr;
  return store::WriteSecretFile(path, text);
}

}  // namespace agent

/*
 * Builds the device report from the raw JSON texts a state keeps, and posts it to the gateway.
 * ReportOf decodes the per-tool rows and hands each stored section to its builder (mcpOf,
 * skillsOf, localSkillsOf, secretsOf). Each builder keeps only members that pass fixed word sets
 * and shape checks, runs texts through scrub and then clip, and caps each list. ReportOf then
 * encodes the whole report again after each removal, dropping findings, then the advice of
 * "manual" rows, then MCP servers, until the body fits kReportBudget. Send encodes with the same
 * reportJSON, so the posted body is the one that was measured.
 */
#include "internal/agent/report.h"

#include "internal/agent/outcomes.h"
#include "internal/agent/state.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>

#include "internal/mcp/mcprecords.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/secrets/secrets.h"

namespace agent {
namespace {

// Bounds the whole exchange in Send, connecting included, through the derived context.
constexpr std::chrono::seconds kSendTimeout{15};

// Texts are capped in bytes through clip and lists in entries; a list stops filling at its cap, so
// the first entries in stored order are the ones kept.
constexpr size_t kMessageCap = 300;
constexpr size_t kLastErrorCap = 500;
constexpr size_t kNameCap = 64;
constexpr size_t kTargetCap = 120;
constexpr size_t kClientCap = 32;
constexpr size_t kMCPRowsCap = 20;
constexpr size_t kServersCap = 50;
constexpr size_t kMCPClientsCap = 20;
constexpr size_t kSkillNamesCap = 100;
constexpr size_t kLocalSkillsCap = 50;
constexpr size_t kFindingsCap = 30;

// A fixed set of words; the sets are small, so a scan is the lookup.
template <size_t N>
struct wordSet {
  // N is fixed by setOf from the number of words given, so no slot is left empty.
  std::array<std::string_view, N> words;
  constexpr bool has(std::string_view w) const {
    for (std::string_view x : words) {
      if (x == w) return true;
    }
    return false;
  }
};
// Deduces N from the argument count, so setOf("a", "b") gives a wordSet<2>.
template <class... W>
constexpr auto setOf(W... w) {
  return wordSet<sizeof...(W)>{{std::string_view(w)...}};
}

// The secrets section's mode must equal one of these exactly; case counts, so "Report" fails and
// the whole section is left out.
constexpr auto kKeysRules = setOf("allow", "report", "block");
// Unknown kinds and path classes are not rejected; secretsOf replaces them with "generic" and
// "project".
constexpr auto kFindingKinds = setOf("openai_key", "anthropic_key", "aws_key", "github_token", "slack_token",
                                     "google_key", "jwt", "private_key", "generic");
constexpr auto kPathClasses = setOf("env", "dotfile", "history", "cache", "config", "transcript", "project");
// A finding whose action is outside this set is dropped.
constexpr auto kActions = setOf("blocked", "reported");
constexpr auto kMCPModes = setOf("allow", "report", "enforce");
constexpr auto kMCPSources = setOf("config", "claudeai", "plugin", "project", "managed", "chatgpt_app", "desktop");
// Any other desktop word goes out blank.
constexpr auto kDesktopWords = setOf("managed", "claude_ai");

// Scrubs before clipping, so the cap counts the bytes that are sent. With home "/Users/ann" and
// n=5, "/Users/ann/.env" becomes "~/.env" and then "~/.en".
std::string cleaned(std::string_view text, const std::string& home, size_t n) { return clip(scrub(text, home), n); }

// Copies only client, status and message, so a tool's stored path never enters the report.
reportedResult rowOf(const clients::Result& r, const std::string& home) {
  return {r.Client, r.Status, cleaned(r.Message, home, kMessageCap)};
}

// 16 lower-case hexadecimal digits.
bool hex16(std::string_view s) {
  if (s.size() != 16) return false;
  for (char ch : s) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

// 1 to 32 of a-z and "_".
bool clientID(std::string_view s) {
  // The size is checked first, so an empty text or one of 33 bytes fails without a scan.
  if (s.empty() || s.size() > kClientCap) return false;
  for (char ch : s) {
    if (!((ch >= 'a' && ch <= 'z') || ch == '_')) return false;
  }
  return true;
}

bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // DecodeRune gives the character at i and its width in bytes, so i always steps over whole
    // characters.
    auto [r, n] = format::DecodeRune(s, i);
    // C0 controls (below 0x20, tab and newline included), DEL and the C1 range 0x80 to 0x9F count
    // as control characters.
    if (r < 0x20 || (r >= 0x7f && r < 0xa0)) return true;
    i += n;
  }
  return false;
}

}  // namespace

std::string scrub(std::string_view text, const std::string& home) {
  // A home of "/" would turn every slash into "~", so homes of one byte or none leave the text as
  // it is.
  if (home.size() <= 1) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  // Each search starts after the previous match, so matches never overlap; "/Users/anna" with home
  // "/Users/ann" gives "~a".
  for (size_t at = text.find(home); at != std::string_view::npos; at = text.find(home, from)) {
    out.append(text, from, at - from);
    out += '~';
    from = at + home.size();
  }
  out.append(text, from);
  return out;
}

std::string clip(std::string_view text, size_t n) {
  // Past this point the text is longer than n, so text[n] is a real byte for the backing loop to
  // read.
  if (text.size() <= n) return std::string(text);
  // Back up over the continuation bytes in front of the cut to the lead byte
  // of the character the cut splits; bytes that are not well-formed UTF-8 are
  // cut where they fall.
  size_t at = n;
  while (at > 0 && n - at < 3 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  // Example: "ab" followed by C3 A9 with n=3. text[3] is A9, a continuation byte, so at backs up
  // to 2. The lead byte C3 needs 2 bytes and 2+2 > 3, so the cut moves to 2 and gives "ab".
  if (at < n) {
    auto lead = static_cast<unsigned char>(text[at]);
    size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // The cut stays at n when the byte reached is no lead byte, or when its character ends at or
    // before n. For "ab" 80 80 80 80 with n=4, backing stops on 'b' after three steps, and the
    // result is "ab" 80 80.
    if (lead < 0xC0 || lead > 0xF4 || at + len <= n) at = n;
  }
  return std::string(text.substr(0, at));
}

std::optional<ReportedMCP> mcpOf(std::string_view raw, const std::string& home) {
  // Empty or "null" text gives no section, which differs from a run that parsed with nothing in
  // it.
  if (OutcomeAbsent(raw)) return std::nullopt;
  auto [run, err] = mcp::ParseMCPRun(raw);
  if (err) return std::nullopt;
  ReportedMCP m;
  m.Lockdown = run.Lockdown;
  // A mode outside the set leaves Mode empty, and the "mode" member is then omitted.
  if (kMCPModes.has(run.Mode)) m.Mode = run.Mode;
  for (const auto& c : run.Clients) {
    if (m.Clients.size() >= kMCPClientsCap) break;
    // Rows without a client, or with a mode outside kMCPModes, are skipped and do not count toward
    // the cap.
    if (c.Client.empty() || !kMCPModes.has(c.Mode)) continue;
    m.Clients.push_back({clip(c.Client, kClientCap), c.Mode, kDesktopWords.has(c.Desktop) ? c.Desktop : "", c.Apps});
  }
  // Past the cap, rows of tools that are not installed give way first.
  size_t excess = run.Results.size() > kMCPRowsCap ? run.Results.size() - kMCPRowsCap : 0;
  // Trace: 25 rows against a cap of 20 give excess 5, so the first five "not_installed" rows are
  // skipped and the rest fill the 20 places in order. With excess 0, the first 20 rows are kept.
  for (const auto& r : run.Results) {
    if (m.Results.size() >= kMCPRowsCap) break;
    if (excess > 0 && r.Status == "not_installed") {
      --excess;
      continue;
    }
    m.Results.push_back(rowOf(r, home));
  }
  for (const auto& s : run.Servers) {
    if (m.Servers.size() >= kServersCap) break;
    // A server without a name is dropped. Its target is scrubbed and clipped, and a source outside
    // kMCPSources goes out empty.
    if (s.Name.empty()) continue;
    m.Servers.push_back({s.Client, clip(s.Name, kNameCap), s.Transport, cleaned(s.Target, home, kTargetCap),
                         s.Removed, kMCPSources.has(s.Source) ? s.Source : ""});
  }
  return m;
}

std::optional<ReportedSkills> skillsOf(std::string_view raw, const std::string& home) {
  auto stored = ReadOutcome<SkillsOutcome>(raw);
  // A record that decodes but has an empty status counts as no section.
  if (!stored || stored->Status.empty()) return std::nullopt;
  ReportedSkills s;
  s.Status = stored->Status;
  s.Count = stored->Count;
  // Empty names are skipped and use up none of the 100 places. Count passes through as stored, so
  // it can exceed the names sent.
  for (const auto& name : stored->Names) {
    if (s.Names.size() >= kSkillNamesCap) break;
    if (!name.empty()) s.Names.push_back(clip(name, kNameCap));
  }
  s.Message = cleaned(stored->Message, home, kMessageCap);
  return s;
}

std::optional<ReportedLocalSkills> localSkillsOf(std::string_view raw, const std::string& home) {
  auto stored = ReadOutcome<LocalSkillsOutcome>(raw);
  if (!stored) return std::nullopt;
  ReportedLocalSkills s;
  // Mode and status are copied without a set check.
  s.Mode = stored->Mode;
  s.Status = stored->Status;
  s.Count = stored->Count;
  s.Message = cleaned(stored->Message, home, kMessageCap);
  for (const auto& k : stored->Skills) {
    if (s.Skills.size() >= kLocalSkillsCap) break;
    if (k.Name.empty()) continue;
    // The hash text is clipped to kNameCap, like a name.
    s.Skills.push_back({clip(k.Name, kNameCap), clip(k.Sha256, kNameCap), k.Held});
  }
  return s;
}

std::optional<ReportedSecrets> secretsOf(std::string_view raw, const std::string& home) {
  auto stored = ReadOutcome<SecretsOutcome>(raw);
  // A mode outside allow, report and block drops the whole section, findings included.
  if (!stored || !kKeysRules.has(stored->Mode)) return std::nullopt;
  ReportedSecrets s;
  s.Mode = stored->Mode;
  for (const auto& f : stored->Findings) {
    if (s.Findings.size() >= kFindingsCap) break;
    // A finding needs all of these: a 16-digit lower-case hex fingerprint, a known action, a
    // client id of a to z and "_", and a path that is not blank and holds no control character.
    // Any other finding is dropped without counting toward the cap.
    if (!hex16(f.Fingerprint) || !kActions.has(f.Action) || !clientID(f.Client) || format::Trim(f.Path).empty() ||
        hasControl(f.Path)) {
      continue;
    }
    s.Findings.push_back({f.Client, kFindingKinds.has(f.Kind) ? f.Kind : "generic", cleaned(f.Path, home, kMessageCap),
                          kPathClasses.has(f.PathClass) ? f.PathClass : "project", f.Action, f.Fingerprint});
  }
  // The stored count can be lower than the findings kept: stored 2 with five valid findings gives
  // 5. Findings dropped by the checks or the cap still count through the stored value.
  s.Count = std::max<int64_t>(stored->Count, static_cast<int64_t>(s.Findings.size()));
  return s;
}

bool OutcomeAbsent(std::string_view raw) {
  // Surrounding whitespace is ignored, so "  null " is absent too.
  std::string_view t = format::Trim(raw);
  return t.empty() || t == "null";
}

std::vector<clients::Result> ResultRows(std::string_view raw) {
  if (OutcomeAbsent(raw)) return {};
  auto [v, err] = jsonx::ParseKeepNumbers(raw);
  // Text that does not parse, or that is not a list, gives no rows.
  if (err || !v.is_array()) return {};
  std::vector<clients::Result> rows;
  rows.reserve(v.size());
  for (const auto& e : v) {
    clients::Result r;
    // One row that does not decode discards the whole list, not just that row.
    if (jsonx::Decode(e, r)) return {};
    rows.push_back(std::move(r));
  }
  return rows;
}

std::string secretsKey(const std::string& raw) {
  // With an empty home, scrub leaves paths as stored. The key is the encoded reported section, so
  // stored members the report drops (a finding's time, the run's status) do not change it.
  auto s = secretsOf(raw, "");
  if (!s) return "null";
  auto [text, err] = jsonx::Marshal(*s);
  return err ? "null" : text;
}

// Shared by the budget check and Send, so both see the same bytes.
errs::Result<std::string> reportJSON(const Report& r) { return jsonx::Marshal(r); }

Report ReportOf(std::string_view version, const std::string& home, const State& s) {
  // ReportInput holds views into the strings of s, which are read only during this call.
  return ReportOf(version, home,
                  ReportInput{.Revision = s.Revision,
                              .AppliedAt = s.AppliedAt,
                              .LastError = s.LastError,
                              .Results = s.Results,
                              .MCP = s.MCP,
                              .Skills = s.Skills,
                              .LocalSkills = s.LocalSkills,
                              .Secrets = s.Secrets});
}

Report ReportOf(std::string_view version, const std::string& home, const ReportInput& in) {
  Report r;
  r.AppVersion = std::string(version);
  ReportedState& s = r.State;
  s.Revision = in.Revision;
  s.AppliedAt = in.AppliedAt;
  // The last error gets 500 bytes, against 300 for other messages.
  s.LastError = cleaned(in.LastError, home, kLastErrorCap);
  // Rows come from ResultRows, so one bad row leaves Results empty.
  for (const auto& row : ResultRows(in.Results)) s.Results.push_back(rowOf(row, home));
  s.MCP = mcpOf(in.MCP, home);
  s.Skills = skillsOf(in.Skills, home);
  s.LocalSkills = localSkillsOf(in.LocalSkills, home);
  s.Secrets = secretsOf(in.Secrets, home);

  // Each check re-encodes the whole report. An encoding error counts as fitting, which ends the
  // trimming.
  auto tooLong = [&] {
    auto [text, err] = reportJSON(r);
    return !err && text.size() > kReportBudget;
  };
  while (s.Secrets && !s.Secrets->Findings.empty() && tooLong()) s.Secrets->Findings.pop_back();
  // Findings are popped from the end first. Next, this loop clears the messages of "manual" rows
  // from the last row back, leaving other rows whole. Servers are popped from the end last. Each
  // step stops as soon as the body fits, and the report can still exceed the budget once all three
  // are spent.
  for (size_t i = s.Results.size(); i > 0 && tooLong(); --i) {
    result& row = s.Results[i - 1];
    if (row.Status == "manual") row.Message.clear();
  }
  while (s.MCP && !s.MCP->Servers.empty() && tooLong()) s.MCP->Servers.pop_back();
  return r;
}

errs::Error Send(const ctx::Context& parent, const httpc::Client& client, std::string_view gateway,
                 std::string_view token, const Report& r) {
  // The body is encoded before the timeout starts counting.
  auto [body, err] = reportJSON(r);
  if (err) return err;
  // The derived context ends at kSendTimeout or when parent ends; CancelAtEnd releases it when
  // Send returns.
  auto [c, cancel] = parent.WithTimeout(kSendTimeout);
  ctx::CancelAtEnd at_end{cancel};
  httpc::Request req;
  req.method = "POST";
  req.url = std::string(gateway) + "/quorlin/report";
  req.headers.Add("Authorization", "Bearer " + std::string(token));
  req.headers.Add("Content-Type", "application/json");
  req.body = std::move(body);
  // The answer is not read: the first byte is enough to end the exchange.
  req.max_body = 1;
  // With kCut, an answer longer than max_body is cut rather than read, so even a large error page
  // costs one byte.
  req.limit_mode = httpc::LimitMode::kCut;
  auto [resp, derr] = client.Do(c, req);
  // A transport error with no status is returned as it is. Once a status has arrived, any error
  // from cutting the answer is ignored and the status alone decides.
  if (derr && resp.status == 0) return derr;
  // Other 2xx codes such as 201 fail, with a message that names the URL and the status.
  return httpc::CheckStatus(req.url, resp.status, {200, 204});
}

}  // namespace agent

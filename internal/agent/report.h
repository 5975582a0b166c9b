// The device report: what the computer tells the organization's model
// gateway after a pass. Every text that can carry a path or a message has
// the home folder replaced by "~" and is cut to a fixed length, every word
// from a fixed set is checked, every list is capped, and the whole body is
// trimmed to kReportBudget bytes of JSON where it can be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mcp/mcprecords.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpc/httpc.h"
#include "internal/jsonx/record.h"
#include "internal/timeutil/timeutil.h"

namespace agent {

struct State;

// The compact JSON body is brought under this many bytes where the
// findings, the advice of "manual" rows and the MCP servers allow it.
inline constexpr size_t kReportBudget = 15360;

// A per-tool row; the tool's path is never reported.
struct reportedResult {
  static constexpr std::string_view kJSONName = "agent.reportedResult";
  std::string Client;
  std::string Status;
  std::string Message;
  bool operator==(const reportedResult&) const = default;
};
using result = reportedResult;

// MCP server and tool rows go out as the MCP pass recorded them (after
// clipping), so they share its records.
using reportedServer = mcp::MCPServer;
using reportedClient = mcp::MCPClient;

struct ReportedMCP {
  static constexpr std::string_view kJSONName = "agent.ReportedMCP";
  bool Lockdown = false;
  std::string Mode;
  std::vector<reportedResult> Results;
  std::vector<reportedServer> Servers;
  std::vector<reportedClient> Clients;
  bool operator==(const ReportedMCP&) const = default;
};

struct ReportedSkills {
  static constexpr std::string_view kJSONName = "agent.ReportedSkills";
  std::string Status;
  int64_t Count = 0;
  std::vector<std::string> Names;
  std::string Message;
  bool operator==(const ReportedSkills&) const = default;
};

struct reportedLocalSkill {
  static constexpr std::string_view kJSONName = "agent.reportedLocalSkill";
  std::string Name;
  std::string Sha256;
  bool Held = false;
  bool operator==(const reportedLocalSkill&) const = default;
};

struct ReportedLocalSkills {
  static constexpr std::string_view kJSONName = "agent.ReportedLocalSkills";
  std::string Mode;
  std::string Status;
  int64_t Count = 0;
  std::vector<reportedLocalSkill> Skills;
  std::string Message;
  bool operator==(const ReportedLocalSkills&) const = default;
};

// A key seen on disk: never the key, only what kind, where, what was done
// and the salted fingerprint.
struct reportedFinding {
  static constexpr std::string_view kJSONName = "agent.reportedFinding";
  std::string Client;
  std::string Kind;
  std::string Path;
  std::string PathClass;
  std::string Action;
  std::string Fingerprint;
  bool operator==(const reportedFinding&) const = default;
};

struct ReportedSecrets {
  static constexpr std::string_view kJSONName = "agent.ReportedSecrets";
  std::string Mode;
  std::vector<reportedFinding> Findings;
  int64_t Count = 0;
  bool operator==(const ReportedSecrets&) const = default;
};

struct ReportedState {
  static constexpr std::string_view kJSONName = "agent.ReportedState";
  int64_t Revision = 0;
  std::optional<timeutil::Time> AppliedAt;
  bool Agent = true;
  std::string LastError;
  std::vector<result> Results;
  std::optional<ReportedMCP> MCP;
  std::optional<ReportedSkills> Skills;
  std::optional<ReportedLocalSkills> LocalSkills;
  std::optional<ReportedSecrets> Secrets;
};

struct Report {
  static constexpr std::string_view kJSONName = "agent.Report";
  std::string AppVersion;
  ReportedState State;
};

template <class V>
void Fields(V& v, reportedResult& r) {
  v("client", r.Client);
  v("status", r.Status);
  v("message", r.Message, jsonx::OmitEmpty);
}
template <class V>
void Fields(V& v, ReportedMCP& m) {
  v("lockdown", m.Lockdown);
  v("mode", m.Mode, jsonx::OmitEmpty);
  v("results", m.Results, jsonx::NonNil);
  v("servers", m.Servers, jsonx::NonNil);
  v("clients", m.Clients, jsonx::OmitEmpty);
}
template <class V>
void Fields(V& v, ReportedSkills& s) {
  v("status", s.Status);
  v("count", s.Count);
  v("names", s.Names, jsonx::NonNil);
  v("message", s.Message, jsonx::OmitEmpty);
}
template <class V>
void Fields(V& v, reportedLocalSkill& s) {
  v("name", s.Name);
  v("sha256", s.Sha256, jsonx::OmitEmpty);
  v("held", s.Held, jsonx::OmitEmpty);
}
template <class V>
void Fields(V& v, ReportedLocalSkills& s) {
  v("mode", s.Mode);
  v("status", s.Status);
  v("count", s.Count);
  v("skills", s.Skills, jsonx::NonNil);
  v("message", s.Message, jsonx::OmitEmpty);
}
template <class V>
void Fields(V& v, reportedFinding& f) {
  v("client", f.Client);
  v("kind", f.Kind);
  v("path", f.Path);
  v("path_class", f.PathClass);
  v("action", f.Action);
  v("fingerprint", f.Fingerprint);
}
template <class V>
void Fields(V& v, ReportedSecrets& s) {
  v("mode", s.Mode);
  v("findings", s.Findings, jsonx::NonNil);
  v("count", s.Count);
}
template <class V>
void Fields(V& v, ReportedState& s) {
  v("revision", s.Revision);
  v("applied_at", s.AppliedAt, jsonx::OmitEmpty);
  v("agent", s.Agent);
  v("last_error", s.LastError, jsonx::OmitEmpty);
  v("results", s.Results, jsonx::NonNil);
  v("mcp", s.MCP, jsonx::OmitEmpty);
  v("skills", s.Skills, jsonx::OmitEmpty);
  v("local_skills", s.LocalSkills, jsonx::OmitEmpty);
  v("secrets", s.Secrets, jsonx::OmitEmpty);
}
template <class V>
void Fields(V& v, Report& r) {
  v("app_version", r.AppVersion);
  v("state", r.State);
}

// What the report reads of a state after the pass: the raw JSON texts as
// they are kept in "state.json" (empty when absent).
struct ReportInput {
  int64_t Revision = 0;
  std::optional<timeutil::Time> AppliedAt;
  std::string_view LastError;
  std::string_view Results;
  std::string_view MCP;
  std::string_view Skills;
  std::string_view LocalSkills;
  std::string_view Secrets;
};

// The report of a state after the pass; never fails. Only the revision,
// application time, last error, results and the four sections leave the
// computer.
Report ReportOf(std::string_view version, const std::string& home, const State& s);
Report ReportOf(std::string_view version, const std::string& home, const ReportInput& in);

// Posts the report to GATEWAY/quorlin/report (15 seconds); 200 and 204
// are success.
errs::Error Send(const ctx::Context& c, const httpc::Client& client, std::string_view gateway,
                 std::string_view token, const Report& r);

// The secrets summary of a state's raw "secrets" JSON without a home folder,
// as JSON, or "null" without one: a change in what the report drops (the
// findings' times) does not make a report due.
std::string secretsKey(const std::string& raw);

// Section builders over the raw JSON kept in the state; none for JSON that
// is empty or cannot be read.
std::optional<ReportedMCP> mcpOf(std::string_view raw, const std::string& home);
std::optional<ReportedSkills> skillsOf(std::string_view raw, const std::string& home);
std::optional<ReportedLocalSkills> localSkillsOf(std::string_view raw, const std::string& home);
std::optional<ReportedSecrets> secretsOf(std::string_view raw, const std::string& home);

// Every occurrence of the home folder as "~" (plain text, not a path
// comparison); a home of "" or one byte replaces nothing.
std::string scrub(std::string_view text, const std::string& home);
// At most the first n bytes, backed up to the start of a UTF-8 character the
// cut would split, so the text stays valid.
std::string clip(std::string_view text, size_t n);

// The report's compact JSON, "<", ">" and "&" escaped, as it is sent and
// measured against the budget.
errs::Result<std::string> reportJSON(const Report& r);

}  // namespace agent

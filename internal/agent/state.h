// The agent state file "state.json": what the last pass found and did,
// carried from pass to pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"
#include "internal/timeutil/timeutil.h"

namespace agent {

// The content of state.json. The JSON-valued fields hold compact JSON text
// (empty when unset) and go into the file as JSON values, not strings.
struct State {
  timeutil::Time CheckedAt;                        // "checked_at", always written
  std::optional<timeutil::Time> AppliedAt;         // "applied_at"
  bool SignedIn = false;                           // "signed_in", always written
  int64_t Revision = 0;                            // "revision", left out when 0
  std::optional<timeutil::Time> Expires;           // "policy_expires"
  std::string Results;                             // "results": JSON array of result rows
  std::string LastError;                           // "last_error"
  std::string SignedInAs;                          // "signed_in_as": device key ":" e-mail
  bool ReportPending = false;                      // "report_pending"
  int64_t AgentPID = 0;                            // "agent_pid"
  std::optional<timeutil::Time> UpdateCheckedAt;   // "update_checked_at"
  std::string UpdateLatest;                        // "update_latest"
  std::string UpdateError;                         // "update_error"
  std::string MCP;                                 // "mcp": JSON
  std::string Skills;                              // "skills": JSON
  std::string LocalSkills;                         // "local_skills": JSON
  std::string Secrets;                             // "secrets": JSON
  std::string Fingerprint;                         // "fingerprint"
  // What the last application said of the policy's words ("; "-joined);
  // every later pass that does not apply again keeps it as LastError.
  std::string PolicyNotes;                         // "policy_notes"
};

// The file's text: two-space indent, no final line break, empty fields left
// out as listed above. Fails only when a JSON field does not hold JSON.
errs::Result<std::string> EncodeState(const State& s);
// Reads the file's text; any mismatch of a field's type is an error.
errs::Result<State> DecodeState(std::string_view text);

// Compact JSON text of `text` (numbers and escapes kept as written), or an
// error when it is not one JSON value.
errs::Result<std::string> compactJSON(std::string_view text);

// "state.json" in the state folder.
errs::Result<std::string> statePath();

// The saved state. A missing, blank or damaged file gives an empty state and
// an error wrapping osfs::ErrNotExist; a damaged one is also reported once
// per process on the notice stream. Any other read failure is returned with
// an empty state.
errs::Result<State> Load();
// Writes the state crash-safely with mode 0600, creating the state folder.
errs::Error Save(const State& s);

}  // namespace agent

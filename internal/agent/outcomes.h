// The outcomes of the later passes as the state keeps them (JSON texts under
// "skills", "local_skills" and "secrets", and the per-tool rows under
// "results"): each record declared once, for the pass that writes it and for
// every reader (the device report, the output of setup and sync, the
// per-tool view). A record holds the members its readers use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clients/clients.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/record.h"
#include "internal/localskills/localskills.h"
#include "internal/secrets/secrets.h"
#include "internal/skills/skills.h"

namespace agent {

// The organization's skills pass (Claude Code's outcome, Codex's nested).
using SkillsOutcome = skills::Result;

// One skill a person made, and the pass for them.
using LocalSkill = localskills::Skill;
using LocalSkillsOutcome = localskills::Run;

// The keys-on-disk pass.
struct SecretsOutcome {
  static constexpr std::string_view kJSONName = "cli.SecretsRun";
  std::string Mode;    // what the write checks in place enforce
  std::string Rule;    // the keys rule in force
  std::string Status;  // "ok", or "failed" when the pass did not finish
  std::vector<std::string> Covered;  // labels of the tools whose write check is in place
  std::string Skills;  // "block" when the skills rule is block
  bool CodexTrust = false;  // a personal hook in Codex's hooks.json waits for the person's trust
  bool Personal = false;    // a personal hook blocks keys or skills
  std::vector<secrets::Finding> Findings;
  int64_t Count = 0;
  std::string Message;
};
template <class V>
void Fields(V& v, SecretsOutcome& s) {
  v("mode", s.Mode);
  v("rule", s.Rule);
  v("status", s.Status);
  v("covered", s.Covered, jsonx::OmitEmpty);
  v("skills", s.Skills, jsonx::OmitEmpty);
  v("codex_trust", s.CodexTrust, jsonx::OmitEmpty);
  v("personal", s.Personal, jsonx::OmitEmpty);
  v("findings", s.Findings, jsonx::NonNil);
  v("count", s.Count);
  v("message", s.Message, jsonx::OmitEmpty);
}

// Whether a stored outcome is there at all: empty text and a JSON null are
// none.
bool OutcomeAbsent(std::string_view raw);

// The record of a stored outcome; none when it is absent or does not decode.
template <class T>
std::optional<T> ReadOutcome(std::string_view raw) {
  if (OutcomeAbsent(raw)) return std::nullopt;
  T rec;
  if (jsonx::Unmarshal(raw, rec)) return std::nullopt;
  return rec;
}

// The record as far as it decodes: text that is not an object leaves every
// field empty, a member of the wrong type its own field.
template <class T>
T OutcomeOf(std::string_view raw) {
  T rec;
  errs::Ignore(jsonx::Unmarshal(raw, rec));
  return rec;
}

// The stored per-tool rows (a JSON list of `clients::Result`); none when
// the text is absent, not a list, or any row does not decode.
std::vector<clients::Result> ResultRows(std::string_view raw);

}  // namespace agent

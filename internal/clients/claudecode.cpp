// Claude Code's model settings in its settings.json.
#include "internal/clients/clients.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"

namespace clients {

namespace {

// The plan-key header's name. hasPlanKey and withPlanKey both compare header names to it without
// regard to case.
constexpr std::string_view kPlanHeader = "x-tolvane-api-key";
constexpr std::string_view kClient = "claude_code";

// The header name of one ANTHROPIC_CUSTOM_HEADERS line.
std::string_view headerName(std::string_view line) {
  // A line without a colon is taken whole as the name. So a bare "x-tolvane-api-key" line matches
  // here and is dropped by withPlanKey, while hasPlanKey also demands the colon.
  size_t colon = line.find(':');
  return format::Trim(colon == std::string_view::npos ? line : line.substr(0, colon));
}

// Returns the ANTHROPIC_CUSTOM_HEADERS value split into lines. A missing or non-string value gives
// no lines at all.
std::vector<std::string> headerLines(const nlohmann::json& env) {
  auto it = env.find("ANTHROPIC_CUSTOM_HEADERS");
  if (it == env.end() || !it->is_string()) return {};
  std::string text = it->get<std::string>();
  std::string unix;
  unix.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a '\r' directly before '\n' is dropped. So "a: 1\r\nb: 2" splits into "a: 1" and "b:
    // 2", while a lone '\r' stays in the text.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unix += text[i];
  }
  return format::Split(unix, "\n");
}

// Every row of this adapter carries the client name "claude_code". Path and message default to
// empty, which leaves them out of the reported JSON.
Result row(std::string_view status, const std::string& path, std::string message = "") {
  return {std::string(kClient), std::string(status), path, std::move(message)};
}

}  // namespace

// True only for a line that has a colon and whose trimmed name equals the plan header in any case.
// For example, "X-Tolvane-Api-Key: abc" matches.
bool hasPlanKey(const nlohmann::json& env) {
  if (!env.is_object()) return false;
  for (const std::string& line : headerLines(env)) {
    if (line.find(':') != std::string::npos && format::EqualFold(headerName(line), kPlanHeader)) return true;
  }
  return false;
}

// Blank lines and every existing plan-key line are dropped, and the other lines keep their order.
// The new line goes last. When nothing is left, the variable is erased instead of being set to an
// empty string, so Unset can find env empty.
void withPlanKey(nlohmann::json& env, const std::string& key) {
  std::vector<std::string> kept;
  for (const std::string& line : headerLines(env)) {
    if (format::Trim(line).empty() || format::EqualFold(headerName(line), kPlanHeader)) continue;
    kept.push_back(line);
  }
  if (!key.empty()) kept.push_back(std::string(kPlanHeader) + ": " + key);
  if (kept.empty()) {
    env.erase("ANTHROPIC_CUSTOM_HEADERS");
  } else {
    env["ANTHROPIC_CUSTOM_HEADERS"] = format::JoinWords(kept, "\n");
  }
}

bool ClaudeCode::Installed(const std::string& home) const { return toolfiles::claudeInstalled(home); }

Result ClaudeCode::Apply(const std::string& home, const Setup& s) const {
  const std::string path = toolfiles::claudeSettings(home);
  const char* kInvalid = "settings.json is not valid JSON; fix it and run setup again";
  toolfiles::JSONRead in = toolfiles::readJSONDoc(path, true, kInvalid, "");
  if (!in.status.empty()) return row(in.status, path, in.message);
  nlohmann::json& doc = in.doc;
  // This is checked after the read, so an unreadable or broken file is reported before a missing
  // token command.
  if (s.TokenCommand.empty()) return row(toolfiles::kFailed, path, "no token command configured");

  // The untouched copy decides both whether a refusal applies and what rewriteJSON compares
  // against.
  const nlohmann::json before = doc;
  // A missing or non-object "env" starts over as an empty object, which replaces whatever value
  // was there.
  nlohmann::json env = doc.contains("env") && doc["env"].is_object() ? doc["env"] : nlohmann::json::object();
  env.erase("ANTHROPIC_AUTH_TOKEN");
  env.erase("ANTHROPIC_API_KEY");
  env["ANTHROPIC_BASE_URL"] = s.Gateway;
  env["CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY"] = "1";
  withPlanKey(env, s.PlanKey);
  doc["env"] = std::move(env);
  // With a plan key the helper is removed. Otherwise the token command's last word is swapped, so
  // {path, "token"} becomes {path, "claude-key"}. TokenCommand was checked non-empty above, so
  // back() has an element.
  if (!s.PlanKey.empty()) {
    doc.erase("apiKeyHelper");
  } else {
    std::vector<std::string> words = s.TokenCommand;
    words.back() = "claude-key";
    doc["apiKeyHelper"] = toolfiles::ShellCommand(words);
  }
  // An empty DefaultModel leaves any existing "model" in place.
  if (!s.DefaultModel.empty()) doc["model"] = s.DefaultModel;

  // A refusal matters only when the document would change. An already-matching file still reports
  // unchanged.
  if (doc != before && !in.refusal.empty()) return row(toolfiles::kFailed, path, in.refusal);
  // A file that will hold the plan key is private from its first byte.
  auto writer = s.PlanKey.empty() ? atomicfile::WriteFunc(atomicfile::Write) : atomicfile::WriteFunc(atomicfile::WriteMode);
  // Whether the write happened picks between configured and unchanged.
  auto [wrote, werr] = toolfiles::rewriteJSON(path, before, doc, 0600, writer);
  if (werr) return row(toolfiles::kFailed, path, werr.Text());
  // ... and stays private when someone opened it up since.
  if (!s.PlanKey.empty()) toolfiles::keepPrivate(path);
  return row(wrote ? toolfiles::kConfigured : toolfiles::kUnchanged, path);
}

Result ClaudeCode::Unset(const std::string& home, const Setup&) const {
  const std::string path = toolfiles::claudeSettings(home);
  toolfiles::JSONRead in = toolfiles::readJSONDoc(path, false,
                            "settings.json is not valid JSON; fix it so the tolvane settings can be taken out",
                            kNotSetUp);
  // A missing file is reported as skipped, with no path.
  if (in.missing) return row(toolfiles::kSkipped, "", std::string(kNotSetUp));
  // Only a failure row shows the path.
  if (!in.status.empty()) return row(in.status, in.status == toolfiles::kFailed ? path : "", in.message);
  nlohmann::json& doc = in.doc;

  auto helper = doc.find("apiKeyHelper");
  // A helper counts as ours only when it is a string that toolfiles::ourCommand accepts. Any other
  // helper is left alone.
  const bool ourHelper = helper != doc.end() && helper->is_string() && toolfiles::ourCommand(helper->get<std::string>());
  auto env = doc.find("env");
  const bool envObject = env != doc.end() && env->is_object();
  // Without our helper or the plan-key line, nothing is changed. A gateway URL by itself does not
  // count.
  if (!ourHelper && !(envObject && hasPlanKey(*env))) return row(toolfiles::kSkipped, "", std::string(kNotSetUp));

  // The refusal is checked only once something of ours was found, so a file without our settings
  // is skipped, not failed.
  if (!in.refusal.empty()) return row(toolfiles::kFailed, path, in.refusal);
  const nlohmann::json before = doc;
  if (ourHelper) doc.erase("apiKeyHelper");
  // Only the program's keys and the plan-key line go. Other env entries and headers stay, and an
  // env left empty is removed.
  if (envObject) {
    nlohmann::json& e = doc["env"];
    e.erase("ANTHROPIC_BASE_URL");
    e.erase("CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY");
    withPlanKey(e, "");
    if (e.empty()) doc.erase("env");
  }
  auto [wrote, werr] = toolfiles::rewriteJSON(path, before, doc, 0600, atomicfile::Write);
  if (werr) return row(toolfiles::kFailed, path, werr.Text());
  return row(toolfiles::kRemoved, path, std::string(kTakenOut));
}

}  // namespace clients

#include "internal/passes/setupapply.h"

#include <sys/stat.h>

#include "internal/auth/auth.h"
#include "internal/passes/account.h"
#include "internal/passes/mcprules.h"
#include "internal/passes/plankey.h"
#include "internal/secrets/secrets.h"
#include "internal/passes/selfupdate.h"
#include "internal/clients/shellalias.h"
#include "internal/format/format.h"
#include "internal/httpc/url.h"
#include "internal/osfs/osfs.h"

namespace passes {
namespace {

// Nothing of ours is a folder: an empty one where a file of the state folder
// belongs is taken away, any other is named.
errs::Error clearFolderAt(const std::string& path) {
  auto [info, err] = osfs::Lstat(path);
  if (err || !S_ISDIR(info.mode)) return {};
  if (!osfs::Remove(path)) return {};
  return errs::Errorf("%s is a folder, where tolvane keeps a file; move it away, then run setup again", path);
}

constexpr std::string_view kClaudeOwnPlanNotAllowed =
    "uses your organization's models, not your own Claude plan; type /logout in Claude Code to clear its "
    "connectors warning";
constexpr std::string_view kClaudeOwnPlanFailed =
    "your own Claude plan could not be set up just now, so Claude Code uses your organization's models; it is "
    "tried again on the next check";
constexpr std::string_view kClaudeLoginWithAgent =
    "to use your own Claude plan, run claude and type /login; Quorlin moves it onto your organization's AI "
    "Gateway within a minute";
constexpr std::string_view kClaudeLoginNoAgent =
    "to use your own Claude plan, run claude and type /login, then run setup again";
constexpr std::string_view kClaudeOnOwnPlan = "runs on your own Claude plan, through your organization's AI Gateway";
constexpr std::string_view kCodexOnOwnPlan = "runs on your own ChatGPT plan, through your organization's AI Gateway";
constexpr std::string_view kCodexOwnPlanFailed =
    "your own ChatGPT plan could not be set up just now, so Codex uses your organization's models; it is tried "
    "again on the next check";
constexpr std::string_view kOpenCodeADay =
    "its sign-in lasts a day; run setup again, or use Claude Code or Codex, to renew it";

bool appliedStatus(const clients::Result& r) {
  return r.Status == toolfiles::kConfigured || r.Status == toolfiles::kUnchanged;
}

// Claude Code's note about the person's own plan, decided before the adapters run.
std::string claudePlanNote(const policy::Policy& p, bool signed_in_to_plan, bool key_failed) {
  if (!p.Configure("claude_code")) return "";
  if (!p.PlanClient("claude_code")) return signed_in_to_plan ? std::string(kClaudeOwnPlanNotAllowed) : "";
  if (signed_in_to_plan) return key_failed ? std::string(kClaudeOwnPlanFailed) : "";
  return std::string(agentInstalled() ? kClaudeLoginWithAgent : kClaudeLoginNoAgent);
}

}  // namespace

errs::Result<std::string> signedPolicyPath() {
  auto [dir, err] = store::Dir();
  if (err) return err;
  return osfs::Join(dir, "policy.jws");
}

void keepSignedPolicy(const std::string& signed_text) {
  if (signed_text.empty()) return;
  auto [path, err] = signedPolicyPath();
  if (err) return;
  if (osfs::MkdirAll(osfs::Dir(path), 0700)) return;
  errs::Ignore(store::WriteSecretFile(path, signed_text));
}

void dropSignedPolicy() {
  auto [path, err] = signedPolicyPath();
  if (!err) errs::Ignore(osfs::Remove(path));
}

std::string resultsJSON(const std::vector<clients::Result>& rows) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : rows) list.push_back(clients::ToJSON(r));
  return jsonx::Encode(list).value;
}

std::vector<std::string> policyWordNotes(const policy::Policy& p) {
  using parser = std::string (*)(std::string_view);
  const struct {
    std::string_view field;
    const std::string& word;
    parser parse;
  } words[] = {
      {"mcp_servers", p.McpServers, parseMcpServers},
      {"secrets_on_disk", p.SecretsOnDisk, [](std::string_view w) -> std::string { return secrets::Parse(w); }},
      {"local_skills", p.LocalSkills, [](std::string_view w) -> std::string { return secrets::Parse(w); }},
  };
  std::vector<std::string> notes;
  for (const auto& w : words) {
    const std::string read = format::Lower(format::Trim(w.word));
    if (read.empty() || w.parse(w.word) == read) continue;
    notes.push_back(format::Sprintf(
        "the policy's %s is %s, a word this version does not know, so it reads as \"allow\"", w.field,
        format::Quote(w.word)));
  }
  return notes;
}

errs::Result<Applied> applyPolicy(const ctx::Context& c, const std::string& home, const cmdenv::Env& env) {
  auto [session, lerr] = store::Load(env.Keychain.get());
  if (lerr) return lerr;
  return applyPolicy(c, home, env, session);
}

errs::Result<Applied> applyPolicy(const ctx::Context& c, const std::string& home, const cmdenv::Env& env,
                                  const store::Session& session) {
  auto [fetched, ferr] = cmdenv::fetchPolicy(c, env, session);
  if (ferr) return ferr;
  const policy::Policy& p = fetched.Verified.Policy;
  const std::string& token = fetched.Token;
  // Kept before the gateway check: the copy is the signed-in gateway's own
  // verified text, and managed apply needs its rules whatever it names.
  // Never after a logout that raced this pass (it drops the copy).
  if (auto [held, herr] = lockSignedIn(c, session.DeviceKey); !herr) keepSignedPolicy(fetched.Verified.Raw);
  auto [token_path, terr] = tokenFile();
  if (terr) return terr;
  auto [gateway, gerr] = cmdenv::sameGateway(p.GatewayURL, session.GatewayURL);
  if (gerr) return gerr;

  clients::Setup setup;
  setup.Gateway = gateway;
  setup.DefaultModel = p.DefaultModel.value_or("");
  setup.TokenCommand = cmdenv::selfCommand();
  setup.Models = p.Models;

  bool claude_on_plan = toolfiles::ClaudePlanLogin(home);
  bool claude_wants = p.PlanClient("claude_code") && p.Configure("claude_code") && claude_on_plan;
  bool codex_wants = p.PlanClient("codex") && p.Configure("codex") && toolfiles::ChatGPTPlanLogin(home);
  bool key_failed = false;
  if (claude_wants || codex_wants) {
    auto [key, kerr] = ensurePlanKey(c, token, env, session);
    key_failed = static_cast<bool>(kerr);
    if (!kerr) {
      if (claude_wants) setup.PlanKey = key;
      if (codex_wants) setup.CodexPlanKey = key;
    }
  } else if (!p.PersonalSubscriptions) {
    dropPlanKey(c, session.GatewayURL, token, env);
  }
  std::string claude_note = claudePlanNote(p, claude_on_plan, key_failed);

  Applied out;
  out.Revision = p.Revision;
  out.Expires = fetched.Verified.ExpiresAt;
  out.LocalSkills = p.LocalSkills;
  out.McpServers = p.McpServers;
  out.SecretsOnDisk = p.SecretsOnDisk;
  out.Notes = policyWordNotes(p);
  for (const auto& adapter : clients::All(token_path)) {
    std::string name = adapter->Name();
    if (!p.Configure(name)) {
      out.Results.push_back(adapter->Unset(home, setup));
      continue;
    }
    if (!adapter->Installed(home)) {
      out.Results.push_back({name, std::string(toolfiles::kNotInstalled), "", ""});
      continue;
    }
    if (name == "opencode") {
      // Never after a logout that raced this pass (it removes the file).
      auto [held, werr] = lockSignedIn(c, session.DeviceKey);
      if (!werr) werr = osfs::MkdirAll(osfs::Dir(token_path), 0700);
      if (!werr) werr = clearFolderAt(token_path);
      if (!werr) werr = store::WriteSecretFile(token_path, token);
      if (werr) {
        out.Results.push_back({name, std::string(toolfiles::kFailed), "", werr.Text()});
        continue;
      }
    }
    // The plan key goes into Codex's config only while the sign-in is still
    // saved: logout takes it out under session.lock.
    store::LockGuard planHeld;
    if (name == "codex" && !setup.CodexPlanKey.empty()) {
      auto [held, herr] = lockSignedIn(c, session.DeviceKey);
      if (herr) {
        out.Results.push_back({name, std::string(toolfiles::kFailed), "", herr.Text()});
        continue;
      }
      planHeld = std::move(held);
    }
    clients::Result row = adapter->Apply(home, setup);
    if (planHeld.held() && appliedStatus(row)) rememberCodexConfig(row.Path);
    planHeld.Release();
    if (row.Message.empty()) {
      if (name == "claude_code") {
        row.Message = setup.PlanKey.empty() ? claude_note : std::string(kClaudeOnOwnPlan);
      } else if (name == "codex" && codex_wants) {
        row.Message = std::string(setup.CodexPlanKey.empty() ? kCodexOwnPlanFailed : kCodexOnOwnPlan);
      } else if (name == "opencode" && appliedStatus(row) && !agentInstalled()) {
        row.Message = std::string(kOpenCodeADay);
      }
    }
    out.Results.push_back(std::move(row));
  }
  out.Results.push_back(clients::CloudAlias(home, cmdenv::selfCommand().front(), p.CloudOnly() && p.CloudSessionsAllowed()));
  return out;
}

}  // namespace passes

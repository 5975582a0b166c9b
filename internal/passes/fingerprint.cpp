#include "internal/passes/fingerprint.h"

#include <map>

#include "internal/clients/clients.h"
#include "internal/passes/skillspass.h"
#include "internal/format/format.h"
#include "internal/localskills/localskills.h"
#include "internal/managed/managed.h"
#include "internal/policy/policy.h"
#include "internal/secrets/secrets.h"
#include "internal/skills/skills.h"
#include "internal/store/store.h"

namespace passes {

namespace {

// The previous text by letter: a later piece wins, a piece without "="
// is ignored, a missing letter reads empty.
std::map<std::string, std::string> lettersOf(std::string_view text) {
  std::map<std::string, std::string> out;
  while (true) {
    size_t semi = text.find(';');
    std::string_view piece = text.substr(0, semi);
    if (size_t eq = piece.find('='); eq != std::string_view::npos) {
      out[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    }
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  return out;
}

// The organization skills' ETag: a conditional fetch with the ETag of
// the state file of the first installed tool; on any failure the previous.
std::string skillsTag(const ctx::Context& c, passContext& pass, const std::string& gateway, const std::string& token,
                      bool claude, bool codex, const std::string& previous) {
  if (!claude && !codex) return "-";
  auto [path, perr] = claude ? skillsStateFile() : codexSkillsStateFile(pass.home);
  if (perr) return previous;
  skills::State state = skills::LoadState(path);
  auto [f, err] = skills::Fetch(c, *pass.env().HTTP, gateway, token, state.Etag);
  if (err) return previous;
  return f.notModified ? state.Etag : f.etag;
}

std::string modes(const secrets::HookModes& m) { return m.Keys + "/" + m.Skills; }

}  // namespace

std::string base36(int64_t n) {
  if (n == 0) return "0";
  bool negative = n < 0;
  // Work in negatives so the smallest int64 has a digit string too.
  std::string out;
  for (int64_t v = negative ? n : -n; v != 0; v /= 36) out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[-(v % 36)]);
  return negative ? "-" + out : out;
}

errs::Result<std::string> passFingerprint(const ctx::Context& c, passContext& pass, const std::string& previous) {
  auto was = lettersOf(previous);
  const auto& [session, lerr] = pass.Session();
  if (lerr) return lerr;
  auto [token, terr] = pass.Token(c);
  if (terr) return terr;
  const std::string gateway = pass.Session().value.GatewayURL;
  auto [p, perr] = policy::Checksum(c, *pass.env().HTTP, gateway, token, was["p"]);
  if (perr) return perr;

  const std::string& home = pass.home;
  bool claude = toolfiles::claudeInstalled(home), codex = toolfiles::codexInstalled(home);
  std::string s = skillsTag(c, pass, gateway, token, claude, codex, was["s"]);
  std::string k = "0";
  if (auto [dir, derr] = store::Dir(); !derr && secrets::QueueSize(dir) > 0) {
    k = base36(cmdenv::nowOf(pass.env()).UnixNano());
  }
  // The machine's own files: a person's --root never applies here.
  std::string m = modes(managed::MachineHook("")) + "," + modes(managed::CodexMachineHook(""));
  return format::Sprintf("p=%s;s=%s;l=%s;x=%s;i=%s%s;c=%d%d;k=%s;m=%s", p, s,
                         localskills::Fingerprint(toolfiles::ClaudeSkillsDir(home)),
                         localskills::Fingerprint(toolfiles::CodexSkillsDir(home)), claude ? "true" : "false",
                         codex ? "true" : "false", toolfiles::ClaudePlanLogin(home) ? 1 : 0,
                         toolfiles::ChatGPTPlanLogin(home) ? 1 : 0, k, m);
}

}  // namespace passes

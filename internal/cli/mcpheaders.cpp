// mcp-headers: the MCP gateway token header Claude Code signs in with, kept
// in the state folder between runs, and the address helpers the MCP bridge
// shares.

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/cmdenv/updateserver.h"
#include "internal/atomicfile/atomicfile.h"
#include "internal/passes/account.h"
#include "internal/cli/configcmd.h"
#include "internal/cli/handlers.h"
#include "internal/flags/flags.h"
#include "internal/cli/mcpbridgecmd.h"
#include "internal/cryptox/cryptox.h"
#include "internal/discovery/discovery.h"
#include "internal/format/format.h"
#include "internal/httpc/httpc.h"
#include "internal/httpc/url.h"
#include "internal/jsonx/record.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/store/store.h"
#include "internal/toolfiles/tools.h"

namespace cli {
namespace {

constexpr std::chrono::seconds kHeaderLimit{10};
// A kept token is handed out until this much (at most a quarter of its
// lifetime) is left, so Claude Code never starts with one about to end.
constexpr std::chrono::seconds kKeptMargin{60};

// What one exchange found and got: the install's MCP gateway, the token
// endpoint its metadata named, and the token, for the sign-in and server
// address `binding` names.
struct keptHeaders {
  static constexpr std::string_view kJSONName = "cli.keptHeaders";
  std::string Binding;
  std::string MCPGateway;
  std::string Token;
  timeutil::Time UseUntil;
};
template <class V>
void Fields(V& v, keptHeaders& k) {
  v("binding", k.Binding);
  v("mcp_gateway", k.MCPGateway);
  v("token", k.Token);
  v("use_until", k.UseUntil);
}

// The sign-in (its device key, addresses, e-mail and the gateway token the
// exchange traded) and the server whose install record was read, hashed:
// another sign-in, or the same one after a refresh, reads another binding.
std::string bindingOf(const store::Session& s, const std::string& access, const std::string& server) {
  std::string k;
  for (const std::string* part : {&s.DeviceKey, &s.ServerURL, &s.GatewayURL, &s.Email, &access, &server}) {
    k += *part;
    k.push_back('\0');
  }
  return cryptox::Sha256Hex(k);
}

std::optional<keptHeaders> loadKept(const std::string& binding, timeutil::Time now) {
  auto [path, perr] = mcpHeadersFile();
  if (perr) return std::nullopt;
  auto [data, rerr] = atomicfile::ReadFile(path, atomicfile::kSmallFileCap);
  if (rerr) return std::nullopt;
  keptHeaders k;
  if (jsonx::Unmarshal(data, k) || k.Binding != binding || k.Token.empty() || !now.Before(k.UseUntil)) {
    return std::nullopt;
  }
  return k;
}

// Saved under session.lock while the same sign-in is saved, as the other
// files logout removes are: a run that read the sign-in before a sign-out
// never writes its token back after.
void keep(const ctx::Context& c, const store::Session& s, const keptHeaders& k) {
  auto [path, perr] = mcpHeadersFile();
  if (perr) return;
  auto [lock, lerr] = passes::lockSignedIn(c, s.DeviceKey);
  if (lerr) return;
  errs::Ignore(store::WriteSecretFile(path, jsonx::Marshal(k).value));
}

}  // namespace

errs::Result<std::string> mcpHeadersFile() {
  auto [dir, err] = store::Dir();
  if (err) return err;
  return osfs::Join(dir, "mcp-headers.json");
}

errs::Result<std::string> installMCPURL(const ctx::Context& c, const Env& env) {
  auto [server, serr] = cmdenv::updateServer(env);
  if (serr) return serr;
  return mcpURLOf(c, env, server);
}

errs::Result<std::string> mcpURLOf(const ctx::Context& c, const Env& env, const std::string& server) {
  std::shared_ptr<httpc::Client> http = env.HTTP;
  auto [install, lerr] = discovery::Lookup(c, *http, server);
  if (lerr) return lerr;
  if (install.MCPGatewayURL.empty()) return errs::Error::New("your tolvane install serves no Ruvo MCP Gateway");
  return install.MCPGatewayURL;
}

bool sameMCPAddress(std::string_view a, std::string_view b) {
  return httpc::SameAddress(format::Trim(a), format::Trim(b), {.path = true});
}

bool desktopEntryName(std::string_view name) { return toolfiles::GatewayEntry(name); }

errs::Result<std::string> mcpGatewayToken(const ctx::Context& parent, bool for_desktop, const Env& env) {
  auto [c, cancel] = parent.WithTimeout(kHeaderLimit);
  ctx::CancelAtEnd at_end{cancel};
  std::string asked = platform::Getenv("CLAUDE_CODE_MCP_SERVER_URL").value_or("");
  const bool install_asked = asked.empty() && for_desktop &&
                             desktopEntryName(platform::Getenv("CLAUDE_CODE_MCP_SERVER_NAME").value_or(""));
  if (asked.empty() && !install_asked) {
    return errs::Error::New("no MCP server was named (CLAUDE_CODE_MCP_SERVER_URL)");
  }
  // The session file alone: the keychain (a `security` run) is read only
  // when the gateway token must be refreshed.
  auto peeked = store::Peek();
  if (peeked.err) return peeked.err;
  // A named copy: clang 14 cannot capture a structured binding.
  const store::Session& session = peeked.value;
  auto [server, serr] = cmdenv::updateServer(env, [&session] { return errs::Result<store::Session>(session); });
  if (serr) return serr;
  const timeutil::Time now = nowOf(env);
  // An address other than the kept gateway's may be the install's new one
  // (sync has moved Claude Code's entry there): the install record decides,
  // as if nothing were kept.
  if (auto kept = loadKept(bindingOf(session, session.AccessToken, server), now);
      kept && (install_asked || sameMCPAddress(asked, kept->MCPGateway))) {
    return kept->Token;
  }

  auto [mcp, ierr] = mcpURLOf(c, env, server);
  if (ierr) return ierr;
  if (install_asked) asked = mcp;
  if (!sameMCPAddress(asked, mcp)) return errs::Errorf("%s is not your organization's MCP gateway", asked);
  auth::Client signin = client(env, session.GatewayURL);
  auto [access, ferr] = auth::Fresh(c, signin, env.Keychain.get(), session, now);
  if (ferr) return ferr;
  auto [endpoint, terr] = signin.TokenEndpoint(c, mcp);
  if (terr) return terr;
  auto [token, xerr] = signin.ExchangeForMCP(c, endpoint, mcp, access);
  if (xerr.Is(auth::ErrOneSignInRefused)) return xerr;
  if (xerr) return errs::Errorf("could not reach your organization's MCP gateway: %w", xerr);
  if (token.ExpiresIn > 0) {
    const auto lifetime = std::chrono::seconds(token.ExpiresIn);
    const auto use = lifetime - std::min<std::chrono::seconds>(kKeptMargin, lifetime / 4);
    keep(c, session,
         {.Binding = bindingOf(session, access, server),
          .MCPGateway = mcp,
          .Token = token.AccessToken,
          .UseUntil = now.Add(std::chrono::duration_cast<timeutil::Duration>(use))});
  }
  return token.AccessToken;
}

int mcpHeadersCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env) {
  // The AI tools that run it give it no other words, and it never fails on
  // one it does not know; help is the one word it answers instead.
  if (helpAsked(rest)) {
    flags::FlagSet fs("mcp-headers");
    fs.Bool("-claude-desktop", false, "the header for Claude Desktop's MCP entry");
    printUsage(fs, err);
    return 2;
  }
  bool for_desktop = false;
  for (const auto& a : rest) for_desktop = for_desktop || a == "--claude-desktop";
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  auto [token, terr] = mcpGatewayToken(c, for_desktop, env);
  if (terr) {
    // The note carries Claude Code's address and the exchange's error code.
    err << "tolvane-quorlin: one sign-in skipped: " << format::Visible(terr.Text()) << "\n";
  } else {
    headers["X-Tolvane-Token"] = token;
  }
  writeJSON(out, headers);
  return 0;
}

}  // namespace cli

/*
 * Builds an MCPRun from a setup, and converts runs with their rows, servers and clients to and
 * from JSON. The writers use ordered JSON and leave out empty optional fields. The readers fill
 * the same keys back through jsonx::ObjectReader, so the names used by MCPRunJSON are the ones
 * ParseMCPRun reads.
 */
#include "internal/clients/mcprecords.h"

namespace clients {

namespace {

void readResult(jsonx::ObjectReader& r, Result& out) {
  r.Str("client", out.Client);
  r.Str("status", out.Status);
  r.Str("path", out.Path);
  r.Str("message", out.Message);
}

// A plain function around ToJSON, handed to list in MCPRunJSON alongside the other two converters.
nlohmann::ordered_json resultJSON(const Result& r) { return ToJSON(r); }

}  // namespace

MCPRun NewMCPRun(const MCPSetup& setup) {
  MCPRun run;
  run.Lockdown = setup.Lockdown;
  // Lockdown forces enforce. Otherwise allow, report and enforce pass through, and anything else,
  // empty included, becomes allow.
  if (setup.Lockdown) run.Mode = "enforce";
  else if (setup.Mode == "allow" || setup.Mode == "report" || setup.Mode == "enforce") run.Mode = setup.Mode;
  else run.Mode = "allow";
  return run;
}

nlohmann::ordered_json MCPServerJSON(const MCPServer& s) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["client"] = s.Client;
  o["name"] = s.Name;
  o["transport"] = s.Transport;
  // target and source appear only when set, and removed only when true.
  if (!s.Target.empty()) o["target"] = s.Target;
  if (s.Removed) o["removed"] = true;
  if (!s.Source.empty()) o["source"] = s.Source;
  return o;
}

nlohmann::ordered_json MCPClientJSON(const MCPClient& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["client"] = c.Client;
  o["mode"] = c.Mode;
  if (!c.Desktop.empty()) o["desktop"] = c.Desktop;
  // Apps is optional: unset leaves the key out, while a set false is written as false.
  if (c.Apps) o["apps"] = *c.Apps;
  return o;
}

nlohmann::ordered_json MCPRunJSON(const MCPRun& run) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["lockdown"] = run.Lockdown;
  o["mode"] = run.Mode;
  // Turns a container into a JSON array using the given converter; an empty container still gives
  // [].
  auto list = [](const auto& items, auto one) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& item : items) a.push_back(one(item));
    return a;
  };
  o["results"] = list(run.Results, resultJSON);
  o["servers"] = list(run.Servers, MCPServerJSON);
  o["clients"] = list(run.Clients, MCPClientJSON);
  return o;
}

void ReadMCPRun(jsonx::ObjectReader& r, MCPRun& run) {
  r.Bool("lockdown", run.Lockdown);
  r.Str("mode", run.Mode);
  r.Objects<Result>("results", "clients.Result", run.Results, readResult);
  r.Objects<MCPServer>("servers", "clients.MCPServer", run.Servers, [](jsonx::ObjectReader& s, MCPServer& v) {
    s.Str("client", v.Client);
    s.Str("name", v.Name);
    s.Str("transport", v.Transport);
    s.Str("target", v.Target);
    s.Bool("removed", v.Removed);
    s.Str("source", v.Source);
  });
  r.Objects<MCPClient>("clients", "clients.MCPClient", run.Clients, [](jsonx::ObjectReader& c, MCPClient& v) {
    c.Str("client", v.Client);
    c.Str("mode", v.Mode);
    c.Str("desktop", v.Desktop);
    // apps is read only when present. A non-boolean value goes to TypeError and leaves Apps
    // unassigned.
    if (const nlohmann::json* apps = c.Get("apps")) {
      if (apps->is_boolean()) v.Apps = apps->get<bool>();
      else c.TypeError("apps", *apps, "bool");
    }
  });
}

// On a parse or type error, the error is returned instead of a partly filled run.
errs::Result<MCPRun> ParseMCPRun(std::string_view text) {
  MCPRun run;
  errs::Error err = jsonx::Unmarshal(text, "clients.MCPRun", [&](jsonx::ObjectReader& r) { ReadMCPRun(r, run); });
  if (err) return err;
  return run;
}

}  // namespace clients

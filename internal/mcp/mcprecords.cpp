/*
 * Builds a pass report from its setup and turns the three record types into JSON and back through
 * the field lists the header declares.
 */
#include "internal/mcp/mcprecords.h"

namespace mcp {

MCPRun NewMCPRun(const MCPSetup& setup) {
  MCPRun run;
  run.Lockdown = setup.Lockdown;
  // Lockdown overrides any mode the setup names; an unknown or empty mode falls back to allow.
  if (setup.Lockdown) run.Mode = "enforce";
  else if (setup.Mode == "allow" || setup.Mode == "report" || setup.Mode == "enforce") run.Mode = setup.Mode;
  else run.Mode = "allow";
  return run;
}

nlohmann::ordered_json MCPServerJSON(const MCPServer& s) { return jsonx::ToJSON(s); }
nlohmann::ordered_json MCPClientJSON(const MCPClient& c) { return jsonx::ToJSON(c); }
nlohmann::ordered_json MCPRunJSON(const MCPRun& run) { return jsonx::ToJSON(run); }

errs::Result<MCPRun> ParseMCPRun(std::string_view text) {
  MCPRun run;
  if (auto err = jsonx::Unmarshal(text, run)) return err;
  return run;
}

}  // namespace mcp

// The lockdown switches: while the organization locks MCP servers down, the
// settings through which other servers reach five tools are turned off, and
// every value written is recorded with what the key held before (the off
// files beside mcp-state.json), so that lifting puts back exactly what the
// program changed and leaves alone what the person changed since. Callers
// hold mcp.lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/clients/clients.h"
#include "internal/mcp/mcprecords.h"
#include "internal/mcp/offdoc.h"
#include "internal/errs/errs.h"

namespace mcp {

inline constexpr std::string_view kOffFile = "mcp-off.json";
inline constexpr std::string_view kOffMoreFile = "mcp-off-more.json";

// What one key held before the program first wrote it, and every value it
// wrote there (compact JSON texts).
struct offKey {
  bool had = false;
  std::optional<std::string> prior;
  std::vector<std::string> wrote;
  bool operator==(const offKey&) const = default;
};
struct offRecord {
  std::string client;
  std::map<std::string, offKey> keys;
  bool operator==(const offRecord&) const = default;
};
// An off file: settings path (links not resolved) -> record. `lost`: the
// file exists but was blank (a crash emptied it); never stored.
struct offState {
  std::map<std::string, offRecord> paths;
  bool lost = false;
  // Two-space indentation and a final line feed; "{}" with no records.
  errs::Error save(const std::string& path) const;
};
// A missing file has no records; one that does not parse fails with
// "<base> is unreadable; fix or remove it".
errs::Result<offState> loadOff(const std::string& path);

using offOpen = std::function<errs::Result<std::unique_ptr<offDoc>>(std::string_view)>;
// Key path -> value (compact JSON) to write under lockdown.
using offWant = std::vector<std::pair<std::string, std::string>>;

struct offTool {
  std::string client;
  std::string_view file;
  std::string (*path)(const std::string& home) = nullptr;
  offOpen open;
  offWant (*want)(const MCPSetup& s) = nullptr;
};
// claude_code, codex (mcp-off.json); vscode, vscode_insiders, gemini_cli
// (mcp-off-more.json).
const std::vector<offTool>& offTools();
// The first row's opener of that client; nothing for another.
const offOpen* offOpener(std::string_view client);
std::string offFileNamed(const std::string& stateFile, std::string_view name);

// Under lockdown applies the file's switches for the run's installed tools
// (they join run.off); otherwise lifts what it records. Reports in `run`.
void applyPlanOffFile(const std::string& home, MCPRun& run, std::string_view name, const MCPSetup& s);
// Lifts one off file (sign-out): a row per record handled.
std::vector<clients::Result> liftPlanOffFile(const std::string& stateFile, std::string_view name);
// Both files, in order.
std::vector<clients::Result> LiftPlanOff(const std::string& stateFile);

// Works out the row's values for `path`, saves its record when that changed,
// and writes the file only while it holds what was read
// (ErrChangedMeanwhile otherwise); whether the file was rewritten. The pass
// saves every record of an off file first; this is its one more try after a
// file changed meanwhile.
errs::Result<bool> enforceOff(const std::string& path, const offTool& row, offState& st, const std::string& offPath,
                              const MCPSetup& s);
// Puts back the keys the program set and the person did not change since.
errs::Result<bool> liftOff(const std::string& path, const offOpen& open, const std::map<std::string, offKey>& keys);
// Records the lockdown values a blank off file forgot, then saves it.
errs::Error adoptLostRecord(const std::string& home, offState& st, const std::string& offPath, std::string_view name);
// A value the program writes under lockdown (for any gateway address).
bool lockdownValue(std::string_view key, std::string_view current, std::string_view wanted);
bool sameJSON(std::string_view a, std::string_view b);

}  // namespace mcp

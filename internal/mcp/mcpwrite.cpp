// Writing a plan's file without losing a change another program made
// between the plan's read and the write.
#include "internal/atomicfile/atomicfile.h"
#include "internal/mcp/mcp.h"
#include "internal/osfs/osfs.h"

namespace mcp {

// Called with the target path just before the file is re-read for comparison. By default it does
// nothing.
constinit platform::Seam<void(const std::string& path)> beforeReplace{[](const std::string&) {}};

// Builds the message for a row skipped after repeated changes, naming only the file's base name.
std::string changedMessage(const std::string& path) {
  return osfs::Base(path) + " changed while tolvane was updating it; it is tried again in the next pass";
}

errs::Error writePlan(const mcpPlan& p) {
  // Resolves where the plan's path is actually written. An error there stops the write before any
  // read.
  auto [path, terr] = toolfiles::writeTarget(p.result.Path);
  if (terr) return terr;
  beforeReplace(p.result.Path);
  auto [now, err] = atomicfile::ReadFile(path, p.cap);
  // nullopt stands for an absent file, matching a plan that read no file. So a file created or
  // removed since planning counts as changed.
  const std::optional<std::string> current = err ? std::nullopt : std::optional<std::string>(now);
  if (err && !err.Is(osfs::ErrNotExist)) return err;
  // Compares the whole current text with what planning read. Any difference returns
  // ErrChangedMeanwhile instead of overwriting the other program's change.
  if (current != p.read) return ErrChangedMeanwhile;
  return toolfiles::writeAtomic(path, p.data, 0600);
}

// Same compare-then-act step as writePlan, on a given target, mode and read cap. With remove set,
// a target that still matches is deleted instead of written.
errs::Error replaceIfSame(const std::string& target, const std::optional<std::string>& expected,
                          std::string_view data, bool remove, unsigned mode, size_t cap) {
  beforeReplace(target);
  auto [now, err] = atomicfile::ReadFile(target, cap);
  if (err && !err.Is(osfs::ErrNotExist)) return err;
  const std::optional<std::string> current = err ? std::nullopt : std::optional<std::string>(now);
  if (current != expected) return ErrChangedMeanwhile;
  if (remove) return osfs::Remove(target);
  return toolfiles::writeAtomic(target, data, static_cast<mode_t>(mode));
}

mcpPlan planAndWrite(const mcpTool& t, const std::string& home, const MCPSetup& s, mcpState& st) {
  mcpPlan p;
  // Each attempt plans on a clone of st, so a failed or raced attempt leaves st untouched. Two
  // raced attempts end in a skipped row.
  for (int attempt = 0; attempt < 2; ++attempt) {
    mcpState copy = cloneState(st);
    p = t.plan(home, s, copy);
    // A plan that does not write, or that leaves, returns at once. Its state is kept only when it
    // is not leaving.
    if (!p.write || p.leave) {
      if (!p.leave) st = std::move(copy);
      return p;
    }
    errs::Error err = writePlan(p);
    if (!err) {
      st = std::move(copy);
      return p;
    }
    // Any error besides a change meanwhile fails the row at once, with no retry and with st kept
    // as it was.
    if (!err.Is(ErrChangedMeanwhile)) {
      p.result.Status = toolfiles::kFailed;
      p.result.Message = err.Text();
      p.write = false;
      p.leave = true;
      return p;
    }
  }
  p.result.Status = toolfiles::kSkipped;
  p.result.Message = changedMessage(p.result.Path);
  p.write = false;
  p.leave = true;
  return p;
}

}  // namespace mcp

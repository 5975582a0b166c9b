// restore-skills [--to folder]
#include <ostream>

#include "internal/cli/handlers.h"
#include "internal/flags/flags.h"
#include "internal/format/format.h"
#include "internal/localskills/localskills.h"
#include "internal/osfs/osfs.h"
#include "internal/passes/localskillspass.h"
#include "internal/platform/platform.h"
#include "internal/store/store.h"

namespace cli {

int restoreSkillsCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env) {
  flags::FlagSet fs("restore-skills");
  std::string* to = fs.String("to", "", "the skills folder to put them back in (default ~/.claude/skills)");
  // Unknown flags or bad values end with exit 2; every other failure below gives 1.
  if (!parseOptions(fs, rest, err)) return 2;
  std::string home = platform::Home();
  if (home.empty()) {
    err << "error: $HOME is not defined\n";
    return 1;
  }
  auto [dir, derr] = store::Dir();
  if (derr) {
    err << "error: " << derr.Text() << "\n";
    return 1;
  }
  // The default is where the earlier version took them from, whatever
  // CLAUDE_CONFIG_DIR says now.
  std::string folder = to->empty() ? osfs::Join(home, ".claude/skills") : *to;
  // The folders come from the usual local-skills setup with the allow rule. Only the skills folder
  // is then pointed at the chosen target, so everything else matches a normal pass.
  localskills::Folders p = passes::localSkillsSetup(home, dir, "allow", {});
  p.Dir = folder;
  auto [restored, rerr] = localskills::Restore(p);
  // Notes are printed even when the restore then fails, so skills left set aside are still named
  // before the error.
  for (const auto& n : restored.notes) out << "note: " << n << "\n";
  if (rerr) {
    err << "error: " << rerr.Text() << "\n";
    return 1;
  }
  out << format::Sprintf("%d skill(s) put back in %s.\n", restored.count, folder);
  return 0;
}

}  // namespace cli

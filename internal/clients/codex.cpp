// Codex's model settings in its config.toml. The line editor that sets the
// gateway is not built yet: until it is, Apply reports that and Unset finds
// nothing of ours.
#include "internal/clients/clients.h"
#include "internal/osfs/osfs.h"

namespace clients {

bool Codex::Installed(const std::string& home) const { return codexInstalled(home); }

Result Codex::Apply(const std::string& home, const Setup&) const {
  return {Name(), std::string(kFailed), osfs::Join(codexHome(home), "config.toml"),
          "setting Codex's model gateway is not available in this build"};
}

Result Codex::Unset(const std::string&, const Setup&) const {
  return {Name(), std::string(kSkipped), "", std::string(kNotSetUp)};
}

}  // namespace clients

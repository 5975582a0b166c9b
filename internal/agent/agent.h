// The background agent and its state.
#pragma once

#include <string>

namespace agent {

// Whether the path exists and belongs to another user than the effective
// one. A symbolic link is judged by the link itself; a path that cannot be
// examined is not foreign.
bool ForeignOwner(const std::string& path);

}  // namespace agent

/*
 * Forwards the agent's foreign-owner check unchanged to the store's check.
 */
#include "internal/agent/agent.h"

#include "internal/store/store.h"

namespace agent {

bool ForeignOwner(const std::string& path) { return store::ForeignOwner(path); }

}  // namespace agent

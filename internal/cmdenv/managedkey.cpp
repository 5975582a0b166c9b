/*
 * Reads one managed-preference value through the Env's key reader, resolving the domain from
 * config when it is not given.
 */
#include "internal/cmdenv/managedkey.h"

#include "internal/config/config.h"

namespace cmdenv {

errs::Result<std::string> managedKey(const Env& env, std::string_view key) {
  // Checked before resolving, so an Env without a key reader never consults config.
  if (!env.ManagedKey) return std::string();
  auto [resolved, err] = config::Resolve("", env.Managed);
  if (err) return err;
  return managedKey(env, resolved.MDMDomain, key);
}

errs::Result<std::string> managedKey(const Env& env, const std::string& domain, std::string_view key) {
  if (!env.ManagedKey) return std::string();
  auto [value, err] = env.ManagedKey(domain, std::string(key));
  if (err) return errs::Errorf("could not read %s: %w", std::string(key), err);
  return value;
}

}  // namespace cmdenv

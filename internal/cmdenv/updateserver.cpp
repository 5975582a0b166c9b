#include "internal/cmdenv/updateserver.h"

#include "internal/config/config.h"

namespace cmdenv {

errs::Result<std::string> updateServer(const Env& env) {
  return updateServer(env, [&] { return store::Load(env.Keychain.get()); });
}

errs::Result<std::string> updateServer(const Env& env, const SessionSource& signed_in) {
  auto [r, err] = config::Resolve("", env.Managed);
  if (err) return err;
  if (r.Locked) return r.ServerURL;
  // After login --server the signed-in server stays in use, whatever the
  // saved file or the environment say later.
  auto [s, lerr] = signed_in();
  if (!lerr && !s.ServerURL.empty()) return s.ServerURL;
  return r.ServerURL;
}

}  // namespace cmdenv

// The server a copy takes its install record from.
#pragma once

#include <functional>
#include <string>

#include "internal/cmdenv/env.h"
#include "internal/errs/errs.h"
#include "internal/store/store.h"

namespace cmdenv {

// The server whose install record names the update feed and the MCP gateway:
// the managed server when device management locks it, else the signed-in
// session's server, else the resolved one.
errs::Result<std::string> updateServer(const Env& env);
// The same with the signed-in session from `signed_in`, asked only when
// device management does not lock the server.
using SessionSource = std::function<errs::Result<store::Session>()>;
errs::Result<std::string> updateServer(const Env& env, const SessionSource& signed_in);

}  // namespace cmdenv

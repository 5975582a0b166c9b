// Tests only: a device sign-in against the test gateway, saved as this
// computer's session, the way the cli tests that need one start.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "internal/auth/auth.h"
#include "internal/ctx/ctx.h"
#include "internal/httpc/httpc.h"
#include "internal/platform/platform.h"
#include "internal/cmdenv/env.h"
#include "internal/store/store.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"
#include "internal/timeutil/timeutil.h"
#include "test/gateway/fixture.h"

namespace passes {

// Signs in through the gateway's device routes at once (no poll waits) and
// saves a session whose access token has `left`, naming `gateway` (the test
// gateway's own when empty) and `email` (the gateway's answer when unset).
// The gateway's request log starts empty afterwards.
inline store::Session signInForTest(const ctx::Context& c, const cmdenv::Env& env, testgateway::Gateway& gw,
                                    std::chrono::minutes left = std::chrono::hours(8), std::string gateway = "",
                                    std::optional<std::string> email = std::nullopt) {
  testsupport::Override at_once(auth::pollClock.sleep,
                                [](const ctx::Context&, std::chrono::steady_clock::duration) { return true; });
  auth::Client signin = client(env, gw.Origin("gateway.test"));
  auto [p, err] = signin.Start(c, auth::Device{.DeviceKey = "qv_test"});
  EXPECT_FALSE(err) << err.Text();
  auto [t, werr] = signin.Wait(c, p);
  EXPECT_FALSE(werr) << werr.Text();
  store::Session s{gateway.empty() ? gw.Origin("gateway.test") : gateway,
                   gw.Origin("app.test"),
                   "qv_test",
                   email ? *email : t.Email,
                   t.AccessToken,
                   timeutil::SystemNow().Add(left),
                   t.RefreshToken};
  EXPECT_FALSE(store::Save(nullptr, s).err);
  gw.ClearRequests();
  return s;
}

// The sandbox of the cli tests that run passes: a test gateway, a temporary
// HOME and machine root, the environment put back afterwards, and an Env
// with an HTTP client. Sandbox() points PATH at the root's empty bin and
// unsets `unset`, variables that would lead the tools elsewhere.
class SandboxTest : public ::testing::Test {
 protected:
  void Sandbox(std::initializer_list<const char*> unset) {
    ASSERT_EQ(gw_.Error(), "");
    over_ = std::make_unique<platform::ScopedOverrides>(platform::Overrides{.root = root_.path()});
    guard_.Set("PATH", root_.Join("bin"));
    for (const char* v : unset) guard_.Unset(v);
    env_.HTTP = std::make_shared<httpc::Client>(std::chrono::seconds(20));
  }

  testgateway::Gateway gw_;
  testgateway::EnvScope scope_{gw_};
  testsupport::TempHome home_;
  testsupport::TempDir root_;
  testsupport::EnvGuard guard_;
  std::unique_ptr<platform::ScopedOverrides> over_;
  ctx::Context c_ = ctx::Context::Background();
  cmdenv::Env env_;
};

}  // namespace passes

// The personal-plan key endpoints.
// "plan_key" answers POST /quorlin/plan-key with {"key", "expires_at"}: a new
// key "pk_N" per request (N counts from 1 over the gateway's run). Params
// (all optional): "expires_in": seconds from now (default 30 days);
// "status": answer with this status and "body" (default {}) instead.
// A request without a bearer token gets 401.
// "plan_key_revoke" answers POST /quorlin/plan-key/revoke with 200 (401
// without a bearer token); params "status" answers with that instead.
#include <chrono>
#include <ctime>

#include "test/gateway/plankey_handlers.h"

namespace testgateway {
namespace {

bool HasBearer(const httplib::Request& req) {
  std::string auth = req.get_header_value("Authorization");
  return auth.rfind("Bearer ", 0) == 0 && auth.size() > 7;
}

std::string RFC3339(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void PlanKey(const httplib::Request& req, httplib::Response& res, const nlohmann::json& route, State& state) {
  nlohmann::json p = route.value("params", nlohmann::json::object());
  if (!HasBearer(req)) {
    res.status = 401;
    res.set_content(R"({"error":"invalid_token"})", "application/json");
    return;
  }
  if (p.contains("status")) {
    res.status = p["status"].get<int>();
    res.set_content(p.value("body", nlohmann::json::object()).dump(), "application/json");
    return;
  }
  int n;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    n = state.store.value("plan_keys_issued", 0) + 1;
    state.store["plan_keys_issued"] = n;
  }
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  nlohmann::json answer = {{"key", "pk_" + std::to_string(n)},
                           {"expires_at", RFC3339(now + p.value("expires_in", int64_t{30 * 24 * 3600}))}};
  res.status = 200;
  res.set_content(answer.dump(), "application/json");
}

void PlanKeyRevoke(const httplib::Request& req, httplib::Response& res, const nlohmann::json& route, State&) {
  nlohmann::json p = route.value("params", nlohmann::json::object());
  res.status = !HasBearer(req) ? 401 : p.value("status", 200);
  res.set_content("{}", "application/json");
}

}  // namespace

void AddPlanKeyHandlers(std::map<std::string, Handler>& handlers) {
  handlers["plan_key"] = PlanKey;
  handlers["plan_key_revoke"] = PlanKeyRevoke;
}

}  // namespace testgateway

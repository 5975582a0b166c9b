// What the tests of `tolvane-quorlin acp` and `acp run` share, the C++
// editor's and the ACP SDK's: a signed-in sandbox, the requests the test
// gateway saw, and cloud turns and agents for its cloud stand-in.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/timeutil/timeutil.h"
#include "test/gateway/fixture.h"
#include "test/quorlin/quorlin_e2e.h"

namespace acpfixture {

using nlohmann::json;

// Signed in to `gw`, with an access token good for hours: no refresh.
inline void SignedIn(const e2e::Quorlin& q, const testgateway::Gateway& gw) {
  json s = {{"gateway_url", gw.Origin("gateway.test")},
            {"server_url", gw.Origin("app.test")},
            {"device_key", "qv_test"},
            {"access_token", "gat_person"},
            {"access_expiry", timeutil::FormatRFC3339Nano(timeutil::SystemNow().Add(std::chrono::hours(8)))},
            {"refresh_token", "grt_person"}};
  testsupport::MakeDirs(q.StateDir());
  testsupport::WriteFile(q.StateDir() + "/session.json", s.dump(), 0600);
}

// The requests `gw` saw with `method` and a path starting with `prefix`.
inline std::vector<testgateway::Recorded> Requests(const testgateway::Gateway& gw, const std::string& method,
                                                   const std::string& prefix) {
  std::vector<testgateway::Recorded> out;
  for (auto& r : gw.Requests()) {
    if (r.method == method && r.path.starts_with(prefix)) out.push_back(r);
  }
  return out;
}

// Text, a Bash call with a 5,000-byte result, a plan and a TodoWrite plan,
// then three approvals: ap1 and ap2 (an elicitation) wait for the editor's
// answer; ap3 is decided in the web app by Ann while the editor is asked.
inline json Full() {
  return json::array({
      {{"type", "turn_started"}, {"data", {{"text", "Do it"}}}},
      {{"type", "chunk"}, {"data", "Hello "}},
      {{"type", "tool_call_request"}, {"data", {{"request_id", "t1"}, {"tool_name", "Bash"}, {"payload", {{"command", "ls"}}}}}},
      {{"type", "tool_call_result"}, {"data", {{"request_id", "t1"}, {"result", std::string(5000, 'r')}}}},
      {{"type", "plan_updated"}, {"data", {{"tasks", {{{"title", "one"}, {"completed", true}}, {{"title", "two"}}}}}}},
      {{"type", "tool_call_request"},
       {"data", {{"request_id", "t2"}, {"tool_name", "TodoWrite"}, {"payload", {{"todos", {{{"content", "x"}, {"status", "in_progress"}}}}}}}}},
      {{"type", "tool_approval_requested"},
       {"data", {{"request_id", "ap1"}, {"tool_name", "Bash"}, {"intent", "List files"}, {"payload_summary", "ls -la"}}}},
      {{"wait", "approval"}},
      {{"type", "tool_approval_requested"},
       {"data", {{"request_id", "ap2"}, {"kind", "elicitation"}, {"server", "Jira"}, {"message", "Pick a board?"}}}},
      {{"wait", "approval"}},
      {{"type", "tool_approval_requested"}, {"data", {{"request_id", "ap3"}, {"tool_label", "Deploy"}}}},
      {{"delay_ms", 500}},
      {{"type", "tool_approval_resolved"}, {"data", {{"request_id", "ap3"}, {"approved", true}, {"decided_by_name", "Ann"}}}},
      {{"type", "chunk"}, {"data", "done."}},
      {{"type", "turn_finished"}, {"data", {{"status", "completed"}}}},
  });
}

// A short turn with a plain text.
inline json Short() {
  return json::array({{{"type", "chunk"}, {"data", "again"}}, {{"type", "turn_finished"}, {"data", json::object()}}});
}

// "What changed?" answered "Two files.", with an approval and a chunk after
// the finish: a load replays the question and the text only.
inline json Past() {
  return json::array({
      {{"type", "turn_started"}, {"data", {{"input", {{"text", "What changed?"}}}}}},
      {{"type", "chunk"}, {"data", "Two files."}},
      {{"type", "tool_approval_requested"}, {"data", {{"request_id", "old"}, {"tool_name", "Bash"}}}},
      {{"type", "turn_finished"}, {"data", {{"status", "completed"}}}},
      {{"type", "chunk"}, {"data", "after the end"}},
  });
}

// "working", then held until the conversation is stopped.
inline json UntilStopped() {
  return json::array({{{"type", "chunk"}, {"data", "working"}}, {{"wait", "stop"}},
                      {{"type", "turn_finished"}, {"data", {{"status", "cancelled"}}}}});
}

// agent-1 (the default, with its own conversation link) and agent-2.
inline json TwoAgents(const std::string& origin) {
  return {{"agents",
           {{{"id", "agent-1"}, {"name", "Ann's agent"}, {"conversation_url", origin + "/app/a1/{conversation_id}"}},
            {{"id", "agent-2"}, {"name", ""}, {"description", "The second"}}}},
          {"default_agent_id", "agent-1"}};
}

}  // namespace acpfixture

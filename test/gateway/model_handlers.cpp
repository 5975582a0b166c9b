// A model behind the Anthropic messages endpoint that asks for one tool call
// and then ends its turn, so a real agent runs the tool (and its hooks) once.
#include <string>
#include <utility>
#include <vector>

#include "test/gateway/handlers.h"

namespace testgateway {

namespace {

using nlohmann::json;

bool offersTool(const json& req, const std::string& name) {
  for (const auto& t : req.value("tools", json::array())) {
    if (t.is_object() && t.value("name", "") == name) return true;
  }
  return false;
}

// Whether the conversation already carries the result of a tool call.
bool hasToolResult(const json& req) {
  for (const auto& m : req.value("messages", json::array())) {
    if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) continue;
    for (const auto& block : m["content"]) {
      if (block.is_object() && block.value("type", "") == "tool_result") return true;
    }
  }
  return false;
}

std::string sse(const std::vector<json>& events) {
  std::string out;
  for (const auto& e : events) out += "event: " + e.value("type", "") + "\ndata: " + e.dump() + "\n\n";
  return out;
}

// "model_tool_use" answers POST /v1/messages. Params: "tool" (a tool name),
// "input" (its input object), "text" (the final answer, default "done").
// A request that offers the tool and holds no tool result yet gets one call
// of it; any other request gets the text.
void ModelToolUse(const httplib::Request& req, httplib::Response& res, const json& route, State&) {
  const json p = route.value("params", json::object());
  const json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) {
    res.status = 400;
    return;
  }
  const std::string tool = p.value("tool", "");
  const bool call = !tool.empty() && offersTool(body, tool) && !hasToolResult(body);
  const json block = call ? json{{"type", "tool_use"}, {"id", "toolu_01"}, {"name", tool},
                                 {"input", p.value("input", json::object())}}
                          : json{{"type", "text"}, {"text", p.value("text", "done")}};
  const std::string stop = call ? "tool_use" : "end_turn";
  const std::string model = body.value("model", "model");
  const json usage = {{"input_tokens", 1}, {"output_tokens", 1}};
  json message = {{"id", "msg_01"}, {"type", "message"}, {"role", "assistant"}, {"model", model},
                  {"stop_sequence", nullptr}, {"usage", usage}};
  res.status = 200;
  if (!body.value("stream", false)) {
    message["content"] = json::array({block});
    message["stop_reason"] = stop;
    res.set_content(message.dump(), "application/json");
    return;
  }
  message["content"] = json::array();
  message["stop_reason"] = nullptr;
  // A tool call streams its input as JSON text; a text block streams its text.
  json start = block, delta;
  if (call) {
    start["input"] = json::object();
    delta = {{"type", "input_json_delta"}, {"partial_json", block["input"].dump()}};
  } else {
    start["text"] = "";
    delta = {{"type", "text_delta"}, {"text", block["text"]}};
  }
  res.set_content(sse({{{"type", "message_start"}, {"message", message}},
                       {{"type", "content_block_start"}, {"index", 0}, {"content_block", start}},
                       {{"type", "content_block_delta"}, {"index", 0}, {"delta", delta}},
                       {{"type", "content_block_stop"}, {"index", 0}},
                       {{"type", "message_delta"},
                        {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                        {"usage", {{"output_tokens", 1}}}},
                       {{"type", "message_stop"}}}),
                  "text/event-stream");
}

}  // namespace

void AddModelHandlers(std::map<std::string, Handler>& handlers) { handlers["model_tool_use"] = ModelToolUse; }

}  // namespace testgateway

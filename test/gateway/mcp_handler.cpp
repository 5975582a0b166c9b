// An MCP gateway over Streamable HTTP for the bridge's tests ("handler":
// "mcp"). Sessions are issued at initialize, checked on every later request
// and forgotten by DELETE or the "drop_session" method (then 404). Tokens
// must be MCP gateway tokens the token endpoint issued (X-Tolvane-Token).
//
// Route "params" (all optional):
//   "sse": true        answer requests as event streams, a notification first
//   "session": false   issue no session ids (and check none)
//   "get": 405         answer the GET stream with that status
//   "hold_ms": N       how long a GET stream stays open (1500)
//   "retry": N         the GET stream's first event carries "retry: N"
//   "check_token": false
// Methods: initialize, tools/list, tools/call (echoes arguments.text),
// "size" (the request body's length), "posts" (how many POSTs came so far),
// "echo" (the headers the request came with), "sleep" {"ms"}, "big"
// {"size": exact body size}, "drop_session", "notify" {"message"} (sent on
// the GET streams), "cut" (an event with an id, then the connection drops;
// a GET with that Last-Event-Id brings the answer), "answer_as" {"id": raw
// id text} (an event answering under that id, then the real answer).
// Notifications and answers of the client get 202. "_sse" in params
// overrides the route's "sse" for one request.
#include <chrono>
#include <thread>

#include "test/gateway/handlers.h"

namespace testgateway {
namespace {

using nlohmann::json;

json& MCP(State& state) {
  json& m = state.store["mcp"];
  if (m.is_null()) {
    m = {{"sessions", json::object()}, {"next", 0}, {"events", 0}, {"pending", json::object()},
         {"queue", json::array()}};
  }
  return m;
}

json Params(const json& route) {
  return route.contains("params") && route["params"].is_object() ? route["params"] : json::object();
}

std::string Event(State& state, const std::string& data) {
  int n = 0;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    n = MCP(state)["events"].get<int>() + 1;
    MCP(state)["events"] = n;
  }
  return "id: e" + std::to_string(n) + "\ndata: " + data + "\n\n";
}

std::string Answer(const std::string& id, const json& result) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result.dump() + "}";
}

void SSE(httplib::Response& res, int status, std::vector<std::string> events, bool cut = false,
         const std::string& session = "") {
  res.status = status;
  if (!session.empty()) res.set_header("Mcp-Session-Id", session);
  res.set_chunked_content_provider("text/event-stream", [events, cut](size_t, httplib::DataSink& sink) {
    for (const auto& e : events) {
      if (!sink.write(e.data(), e.size())) return false;
    }
    if (cut) return false;
    sink.done();
    return true;
  });
}

bool TokenOK(const httplib::Request& req, State& state) {
  std::string token = req.get_header_value("X-Tolvane-Token");
  std::lock_guard<std::mutex> lock(state.mu);
  const json& o = state.store["oauth"];
  return !token.empty() && o.is_object() && o.contains("mcp") && o["mcp"].contains(token);
}

void Get(const httplib::Request& req, httplib::Response& res, const json& p, State& state) {
  if (p.contains("get")) {
    res.status = p["get"].get<int>();
    res.set_content("", "text/plain");
    return;
  }
  const std::string last = req.get_header_value("Last-Event-Id");
  std::string answer;
  if (!last.empty()) {
    std::lock_guard<std::mutex> lock(state.mu);
    json& pending = MCP(state)["pending"];
    if (pending.contains(last)) {
      answer = pending[last].get<std::string>();
      pending.erase(last);
    }
  }
  if (!answer.empty()) {
    SSE(res, 200, {Event(state, answer)});
    return;
  }
  const int hold = p.value("hold_ms", 1500);
  const int retry = p.value("retry", 0);
  State* st = &state;
  res.status = 200;
  res.set_chunked_content_provider("text/event-stream", [st, hold, retry](size_t, httplib::DataSink& sink) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold);
    bool first = true;
    while (std::chrono::steady_clock::now() < end) {
      std::vector<std::string> out;
      {
        std::lock_guard<std::mutex> lock(st->mu);
        json& q = MCP(*st)["queue"];
        for (const auto& m : q) out.push_back(m.dump());
        q = json::array();
      }
      for (const auto& m : out) {
        std::string e = Event(*st, m);
        if (first && retry > 0) e = "retry: " + std::to_string(retry) + "\n" + e;
        first = false;
        if (!sink.write(e.data(), e.size())) return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sink.done();
    return true;
  });
}

void Handle(const httplib::Request& req, httplib::Response& res, const json& route, State& state) {
  const json p = Params(route);
  // Every answer below that has no body still gets one of length 0, so a
  // client never waits for the connection to close.
  if (p.value("check_token", true) && !TokenOK(req, state)) {
    res.status = 401;
    res.set_content("", "text/plain");
    return;
  }
  const bool sessions = p.value("session", true);
  const std::string sid = req.get_header_value("Mcp-Session-Id");
  auto known = [&] {
    std::lock_guard<std::mutex> lock(state.mu);
    return MCP(state)["sessions"].contains(sid);
  };
  if (req.method == "DELETE") {
    std::lock_guard<std::mutex> lock(state.mu);
    MCP(state)["sessions"].erase(sid);
    res.status = 200;
    res.set_content("", "text/plain");
    return;
  }
  if (req.method == "GET") {
    if (sessions && !known()) {
      res.status = sid.empty() ? 400 : 404;
      res.set_content("", "text/plain");
      return;
    }
    Get(req, res, p, state);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(state.mu);
    MCP(state)["posts"] = MCP(state).value("posts", 0) + 1;
  }
  json msg = json::parse(req.body, nullptr, false);
  if (!msg.is_object()) {
    res.status = 400;
    res.set_content("", "text/plain");
    return;
  }
  const std::string method = msg.value("method", "");
  const bool request = msg.contains("id") && !msg["id"].is_null() && !method.empty();
  std::string session;
  if (method == "initialize") {
    if (sessions) {
      std::lock_guard<std::mutex> lock(state.mu);
      int n = MCP(state)["next"].get<int>() + 1;
      MCP(state)["next"] = n;
      session = "sess-" + std::to_string(n);
      MCP(state)["sessions"][session] = true;
    }
  } else if (sessions && !known()) {
    res.status = sid.empty() ? 400 : 404;
    res.set_content("", "text/plain");
    return;
  }
  if (!request) {
    res.status = 202;
    res.set_content("", "text/plain");
    return;
  }
  const std::string id = msg["id"].dump();
  const json params = msg.value("params", json::object());
  const bool sse = params.is_object() && params.contains("_sse") ? params["_sse"].get<bool>() : p.value("sse", false);
  json result = json::object();
  if (method == "initialize") {
    result = {{"protocolVersion", params.value("protocolVersion", "2025-06-18")},
              {"capabilities", {{"tools", json::object()}}},
              {"serverInfo", {{"name", "test-mcp"}, {"version", "1"}}}};
  } else if (method == "tools/list") {
    result = {{"tools", json::array({{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}})}};
  } else if (method == "tools/call") {
    std::string text = params.value("arguments", json::object()).value("text", "");
    result = {{"content", json::array({{{"type", "text"}, {"text", text}}})}};
  } else if (method == "echo") {
    result = {{"session", sid},
              {"version", req.get_header_value("MCP-Protocol-Version")},
              {"ua", req.get_header_value("User-Agent")},
              {"accept", req.get_header_value("Accept")}};
  } else if (method == "size") {
    result = {{"body_bytes", req.body.size()}};
  } else if (method == "posts") {
    std::lock_guard<std::mutex> lock(state.mu);
    result = {{"posts", MCP(state).value("posts", 0)}};
  } else if (method == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(params.value("ms", 0), 10000)));
  } else if (method == "big") {
    const std::string head = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"pad":")";
    const size_t size = params.value("size", size_t{0});
    std::string body = head;
    body.append(size - head.size() - 3, 'x');
    body += "\"}}";
    res.status = 200;
    res.set_content(body, "application/json");
    return;
  } else if (method == "drop_session") {
    std::lock_guard<std::mutex> lock(state.mu);
    MCP(state)["sessions"] = json::object();
  } else if (method == "notify") {
    std::lock_guard<std::mutex> lock(state.mu);
    MCP(state)["queue"].push_back(params.value("message", json::object()));
  } else if (method == "cut") {
    std::string e = Event(state, R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"before the cut"}})");
    std::string event_id = e.substr(4, e.find('\n') - 4);
    {
      std::lock_guard<std::mutex> lock(state.mu);
      MCP(state)["pending"][event_id] = Answer(id, {{"resumed", true}});
    }
    SSE(res, 200, {e}, true);
    return;
  } else if (method == "answer_as") {
    SSE(res, 200, {Event(state, Answer(params.value("id", "0"), {{"as", true}})), Event(state, Answer(id, result))});
    return;
  } else {
    res.status = 200;
    res.set_content(R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32601,"message":"no such method"}})",
                    "application/json");
    return;
  }
  if (sse) {
    SSE(res, 200,
        {Event(state, R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"working"}})"),
         Event(state, Answer(id, result))},
        false, session);
    return;
  }
  res.status = 200;
  if (!session.empty()) res.set_header("Mcp-Session-Id", session);
  res.set_content(Answer(id, result), "application/json");
}

}  // namespace

void AddMCPHandler(std::map<std::string, Handler>& handlers) { handlers["mcp"] = Handle; }

}  // namespace testgateway

// The cloud Claude Code endpoints under /quorlin/ ("handler": "cloud"):
// sessions, messages, stops, approvals, the command list and a scripted
// event stream per turn that resumes with Last-Event-ID.
//
// params (all optional):
//   "session": the answer of POST /quorlin/cloud/session
//   "agents": the answer of GET /quorlin/acp/agents
//   "commands": the answer of GET /quorlin/cloud/commands (absent: 404)
//   "token": the only bearer token accepted (others get 401)
//   "message_status", "stop_status": answer those paths with that status
//   "message_delay_ms": a message that starts a turn is answered this late
//   "turns": [[STEP, ...], ...]: the script of the n-th turn (each message
//     that is not a steer starts one; the last script repeats). STEP:
//       {"type": T, "data": D}    an event "data: {"type":T,"data":D}" with
//                                 the id "TURN-INDEX" (INDEX from 1)
//       {"raw": TEXT}             written as it is
//       {"status": N}             at the start of an attempt: answer N once
//       {"cut": true}             drop the connection here, once
//       {"delay_ms": N}
//       {"wait": "stop" | "steer" | "approval"}
//                                 hold the stream until one arrives for the
//                                 conversation; a steer is then sent as a
//                                 chunk "steered: TEXT\n"
//       {"generate": N, "gap_us": G, "result_bytes": B}
//                                 N events of a typical mix (three chunks,
//                                 a tool call, its result of B bytes, 2000
//                                 by default, and a plan), one every G
//                                 microseconds (0: at once), each with the
//                                 step's id and "~t=NS~" in its text, NS
//                                 being the monotonic clock in nanoseconds
//                                 just before it is written (benchmarks)
// A message answers "cursor" "TURN-0"; Last-Event-ID "TURN-I" resumes that
// turn after its I-th step.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "test/gateway/handlers.h"

namespace testgateway {
namespace {

using nlohmann::json;

std::condition_variable& changed() {
  static std::condition_variable cv;
  return cv;
}

json& cloud(State& s) {
  if (!s.store.contains("cloud")) {
    s.store["cloud"] = {{"turns", 0}, {"conversations", 0}, {"stops", json::object()},
                        {"steers", json::object()}, {"approvals", json::object()},
                        {"used", json::object()}, {"consumed", json::object()}};
  }
  return s.store["cloud"];
}

void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

std::string origin(const httplib::Request& req) { return "https://" + req.get_header_value("Host"); }

// Waits (holding `lock`) until the conversation has more `kind` items than
// it used up, or the client went away; then uses one up.
bool awaitOne(std::unique_lock<std::mutex>& lock, State& state, const std::string& kind, const std::string& conv,
              httplib::DataSink& sink, json* item) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    json& cl = cloud(state);
    json& list = cl[kind];
    const size_t have = list.contains(conv) ? list[conv].size() : 0;
    const std::string key = kind + ":" + conv;
    const size_t used = cl["consumed"].value(key, size_t{0});
    if (have > used) {
      if (item != nullptr) *item = list[conv][used];
      cl["consumed"][key] = used + 1;
      return true;
    }
    if (!sink.is_writable() || std::chrono::steady_clock::now() > deadline) return false;
    changed().wait_for(lock, std::chrono::milliseconds(100));
  }
}

// The i-th event of a generated run, stamped with `ns`.
json generated(size_t i, long long ns, size_t result_bytes) {
  const std::string stamp = "~t=" + std::to_string(ns) + "~";
  const std::string call = "call-" + std::to_string(i / 6);
  static const char* tools[] = {"Bash", "Read", "Edit", "Grep"};
  switch (i % 6) {
    case 3:
      return {{"type", "tool_call_request"},
              {"data", {{"request_id", call}, {"tool_name", tools[(i / 6) % 4]},
                        {"payload", {{"command", "ls -la src " + stamp}}}}}};
    case 4: {
      std::string result = stamp + " ";
      result.resize(std::max(result.size(), result_bytes), 'r');
      return {{"type", "tool_call_result"}, {"data", {{"request_id", call}, {"result", result}}}};
    }
    case 5:
      return {{"type", "plan_updated"},
              {"data", {{"tasks", {{{"title", "read the code " + stamp}, {"completed", true}},
                                   {{"title", "change it"}}, {{"title", "run the tests"}}}}}}};
    default:
      return {{"type", "chunk"}, {"data", "Some streamed text of a typical length, with a few words " + stamp + " "}};
  }
}

void events(const httplib::Request& req, httplib::Response& res, const json& params, State& state,
            const std::string& conv) {
  // Which turn, and where in it.
  std::string last = req.get_header_value("Last-Event-ID");
  int turn = 0;
  size_t start = 0;
  if (size_t dash = last.find('-'); dash != std::string::npos) {
    turn = std::atoi(last.substr(0, dash).c_str());
    start = static_cast<size_t>(std::atoi(last.substr(dash + 1).c_str()));
  }
  json script = json::array();
  {
    std::lock_guard<std::mutex> lock(state.mu);
    if (turn <= 0) turn = cloud(state)["turns"].get<int>();
  }
  if (params.contains("turns") && params["turns"].is_array() && !params["turns"].empty() && turn > 0) {
    const json& turns = params["turns"];
    script = turns[std::min(static_cast<size_t>(turn - 1), turns.size() - 1)];
  }
  // A status step at the start of the attempt answers once.
  {
    std::lock_guard<std::mutex> lock(state.mu);
    json& used = cloud(state)["used"];
    for (size_t i = start; i < script.size() && script[i].contains("status"); ++i) {
      const std::string key = std::to_string(turn) + "-" + std::to_string(i);
      if (used.value(key, false)) continue;
      used[key] = true;
      answer(res, script[i]["status"].get<int>(), json::object());
      return;
    }
  }
  res.status = 200;
  res.set_chunked_content_provider(
      "text/event-stream", [&state, script, turn, start, conv](size_t, httplib::DataSink& sink) {
        auto write = [&sink](const std::string& s) { return sink.write(s.data(), s.size()); };
        for (size_t i = start; i < script.size(); ++i) {
          const json& step = script[i];
          const std::string id = std::to_string(turn) + "-" + std::to_string(i + 1);
          if (step.contains("status")) continue;
          if (step.contains("delay_ms")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step["delay_ms"].get<int>()));
          }
          if (step.contains("raw") && !write(step["raw"].get<std::string>())) return false;
          if (step.contains("cut")) {
            std::lock_guard<std::mutex> lock(state.mu);
            json& used = cloud(state)["used"];
            const std::string key = "cut:" + id;
            if (!used.value(key, false)) {
              used[key] = true;
              return false;  // drops the connection mid-stream
            }
          }
          if (step.contains("wait")) {
            const std::string kind = step["wait"].get<std::string>() + "s";
            json item;
            std::unique_lock<std::mutex> lock(state.mu);
            if (!awaitOne(lock, state, kind, conv, sink, &item)) return false;
            lock.unlock();
            if (kind == "steers") {
              json ev = {{"type", "chunk"}, {"data", "steered: " + item.get<std::string>() + "\n"}};
              if (!write("id: " + id + "\ndata: " + ev.dump() + "\n\n")) return false;
            }
          }
          if (step.contains("generate")) {
            const size_t n = step["generate"].get<size_t>();
            const auto gap = std::chrono::microseconds(step.value("gap_us", 0));
            const size_t result_bytes = step.value("result_bytes", size_t{2000});
            const auto begin = std::chrono::steady_clock::now();
            for (size_t k = 0; k < n; ++k) {
              if (gap.count() > 0) std::this_thread::sleep_until(begin + gap * static_cast<long>(k));
              const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count();
              if (!write("id: " + id + "\ndata: " + generated(k, ns, result_bytes).dump() + "\n\n")) return false;
            }
          }
          if (step.contains("type")) {
            json ev = {{"type", step["type"]}, {"data", step.value("data", json())}};
            if (!write("id: " + id + "\ndata: " + ev.dump() + "\n\n")) return false;
          }
        }
        sink.done();
        return true;
      });
}

void Cloud(const httplib::Request& req, httplib::Response& res, const json& route, State& state) {
  const json params = route.value("params", json::object());
  if (params.contains("token") &&
      req.get_header_value("Authorization") != "Bearer " + params["token"].get<std::string>()) {
    answer(res, 401, json::object());
    return;
  }
  std::string path = req.path;
  const std::string convPrefix = "/quorlin/cloud/conversations/";
  if (path == "/quorlin/cloud/session" && req.method == "POST") {
    json s = params.value("session", json{{"agent_id", "agent-1"},
                                          {"agent_name", "Ann's agent"},
                                          {"app_url", origin(req) + "/app/"},
                                          {"conversation_url", origin(req) + "/app/c/{conversation_id}"}});
    answer(res, 200, s);
    return;
  }
  if (path == "/quorlin/acp/agents" && req.method == "GET") {
    answer(res, 200, params.value("agents", json{{"agents", json::array()}, {"default_agent_id", ""}}));
    return;
  }
  if (path == "/quorlin/cloud/commands" && req.method == "GET") {
    if (!params.contains("commands")) {
      answer(res, 404, json::object());
      return;
    }
    answer(res, 200, params["commands"]);
    return;
  }
  if (path == "/quorlin/cloud/messages" && req.method == "POST") {
    if (params.contains("message_status")) {
      answer(res, params["message_status"].get<int>(), json::object());
      return;
    }
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("text")) {
      answer(res, 400, json{{"message", "no text"}});
      return;
    }
    if (params.contains("message_delay_ms") && body.value("mode", "") != "steer") {
      std::this_thread::sleep_for(std::chrono::milliseconds(params["message_delay_ms"].get<int>()));
    }
    std::lock_guard<std::mutex> lock(state.mu);
    json& cl = cloud(state);
    std::string conv = body.value("conversation_id", "");
    if (body.value("mode", "") == "steer") {
      cl["steers"][conv].push_back(body["text"]);
      changed().notify_all();
      answer(res, 200, json{{"conversation_id", conv}, {"action", "steered"}});
      return;
    }
    if (conv.empty()) {
      cl["conversations"] = cl["conversations"].get<int>() + 1;
      conv = "conv-" + std::to_string(cl["conversations"].get<int>());
    }
    cl["turns"] = cl["turns"].get<int>() + 1;
    answer(res, 200,
           json{{"conversation_id", conv},
                {"action", "started"},
                {"cursor", std::to_string(cl["turns"].get<int>()) + "-0"},
                {"conversation_url", origin(req) + "/app/c/" + conv}});
    return;
  }
  if (path.rfind(convPrefix, 0) == 0) {
    std::string rest = path.substr(convPrefix.size());
    std::string conv = rest.substr(0, rest.find('/'));
    std::string tail = rest.size() > conv.size() ? rest.substr(conv.size()) : "";
    if (tail == "/events" && req.method == "GET") {
      events(req, res, params, state, conv);
      return;
    }
    if (tail == "/stop" && req.method == "POST") {
      if (params.contains("stop_status")) {
        answer(res, params["stop_status"].get<int>(), json::object());
        return;
      }
      std::lock_guard<std::mutex> lock(state.mu);
      cloud(state)["stops"][conv].push_back(true);
      changed().notify_all();
      answer(res, 200, json::object());
      return;
    }
    if (tail.rfind("/approvals/", 0) == 0 && req.method == "POST") {
      std::lock_guard<std::mutex> lock(state.mu);
      cloud(state)["approvals"][conv].push_back(json::parse(req.body, nullptr, false));
      changed().notify_all();
      answer(res, 200, json::object());
      return;
    }
    if (tail.empty() && req.method == "GET") {
      answer(res, 200, json{{"conversation_id", conv}, {"status", "idle"}, {"cursor", ""}});
      return;
    }
  }
  answer(res, 404, json{{"message", "no such cloud endpoint"}});
}

}  // namespace

void AddCloudHandlers(std::map<std::string, Handler>& handlers) { handlers["cloud"] = Cloud; }

}  // namespace testgateway

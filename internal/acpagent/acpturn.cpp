// One followed turn of an ACP session: the cloud's events as session
// updates, and its approvals as permission requests to the editor.
#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/acpagent/acp.h"
#include "internal/cloud/text.h"
#include "internal/jsonx/jsonx.h"

namespace acpagent {

namespace {

nlohmann::ordered_json textBlock(const std::string& text) {
  return nlohmann::ordered_json::array({{{"type", "content"}, {"content", {{"type", "text"}, {"text", text}}}}});
}

// Any parse failure yields null, which every caller treats as absent data.
nlohmann::json parsed(const std::string& data) {
  auto [v, err] = jsonx::ParseKeepNumbers(data);
  return err ? nlohmann::json() : v;
}

// Only ASCII letters are folded; other bytes, UTF-8 included, are left alone.
std::string lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The length of the longest prefix of at most `max` bytes that does not
// end inside a UTF-8 sequence.
size_t utf8Cut(const std::string& s, size_t max) {
  if (s.size() <= max) return s.size();
  // Example: with max 4000 and byte 4000 a continuation of a character that starts at 3999, start
  // steps back to 3999 and the prefix ends before that character; at most four bytes are stepped
  // back.
  size_t n = max;
  // Step back over continuation bytes to the start of the cut character.
  size_t start = n;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && n - start < 4) start--;
  return start;
}

}  // namespace

std::string acpKind(const std::string& tool) {
  const std::string n = lower(tool);
  struct Row {
    const char* kind;
    std::vector<const char*> equals, contains;
  };
  // Rows are tried in order and, within a row, exact names before substrings; the first match
  // wins. Example: "WebSearch" lowers to "websearch", matches no exact name or earlier substring,
  // and is "search" by its substring before the fetch row is reached.
  static const std::vector<Row> rows = {
      {"read", {"read", "notebookread", "ls"}, {"read_file"}},
      {"edit", {"edit", "multiedit", "write", "notebookedit"}, {"write_file", "edit_file"}},
      {"execute", {"bash"}, {"shell", "exec", "terminal"}},
      {"search", {"grep", "glob"}, {"search"}},
      {"fetch", {"webfetch"}, {"fetch", "http"}},
      {"think", {"think", "task", "agent"}, {}},
  };
  for (const auto& r : rows) {
    for (const char* e : r.equals) {
      if (n == e) return r.kind;
    }
    for (const char* c : r.contains) {
      if (n.find(c) != std::string::npos) return r.kind;
    }
  }
  // Names matching no row, the empty name included, are "other".
  return "other";
}

std::string resultText(const std::string& value) {
  std::string text;
  // Empty or unparsable input and JSON null give no text, so callers attach no content.
  if (value.empty()) return "";
  auto [v, err] = jsonx::ParseKeepNumbers(value);
  if (err || v.is_null()) return "";
  if (v.is_string()) {
    text = v.get<std::string>();
  } else {
    auto [enc, eerr] = jsonx::Encode(v);
    text = enc;
  }
  // JSON strings are shown unquoted and other values re-encoded; the text is capped at 4000 bytes
  // on a character boundary with "\n..." appended.
  if (text.size() > 4000) text = text.substr(0, utf8Cut(text, 4000)) + "\n...";
  return text;
}

void acpTurn::send(const nlohmann::ordered_json& u) { a_.update(s_->id, u); }

void acpTurn::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns at once when no approval is outstanding; otherwise the last approval thread's
  // decrement wakes it.
  done_.wait(lock, [&] { return approvals_ == 0; });
}

errs::Error acpTurn::event(const cloud::Event& e) {
  const std::string& t = e.Type;
  const std::string& data = e.Data;
  if (t == "chunk") {
    nlohmann::json v = parsed(data);
    if (v.is_string() && !v.get<std::string>().empty()) send(textChunk("agent_message_chunk", v.get<std::string>()));
  } else if (t == "plan_updated") {
    nlohmann::json v = parsed(data);
    if (!v.is_object() || !v.contains("tasks") || !v["tasks"].is_array() || v["tasks"].empty()) return {};
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    bool current = false;
    for (const auto& task : v["tasks"]) {
      std::string title = task.is_object() && task.contains("title") && task["title"].is_string()
                              ? task["title"].get<std::string>()
                              : "";
      bool completed = task.is_object() && task.contains("completed") && task["completed"].is_boolean() &&
                       task["completed"].get<bool>();
      // The first task not completed is in_progress and later open ones pending. Example: [done,
      // open, open] gives completed, in_progress, pending.
      std::string status = "completed";
      if (!completed) {
        status = current ? "pending" : "in_progress";
        current = true;
      }
      entries.push_back({{"priority", "medium"}, {"content", title}, {"status", status}});
    }
    send({{"sessionUpdate", "plan"}, {"entries", std::move(entries)}});
  } else if (t == "turn_started") {
    // The user's own message is echoed only when replaying a past turn.
    if (!replay_) return {};
    std::string text = cloud::str(data, {"text", "input.text", "message"});
    if (!text.empty()) send(textChunk("user_message_chunk", text));
  } else if (t == "turn_finished" || t == "task_finished") {
    std::string provider = cloud::str(data, {"provider_error.message"});
    std::string status = cloud::str(data, {"status"});
    // A provider error message is shown in preference to the generic failure text; a finished turn
    // with neither adds nothing.
    if (!provider.empty()) {
      send(textChunk("agent_message_chunk", "\n\n" + provider + "\n"));
    } else if (status == "failed" || status == "error") {
      send(textChunk("agent_message_chunk",
                     "\n\nThe turn did not finish. Send your message again, or open the conversation in tolvane to "
                     "see why.\n"));
    }
  } else if (t == "tool_call_request") {
    toolRequest(data);
  } else if (t == "tool_call_result") {
    toolResult(data);
  } else if (t == "ask_user_questions") {
    std::string text = cloud::str(data, {"questions.0.question", "message", "text"});
    if (!text.empty()) send(textChunk("agent_message_chunk", "\n\n" + text + "\n"));
  } else if (t == "tool_approval_requested") {
    // Approvals are not asked again while replaying.
    if (!replay_) startApproval(data);
  } else if (t == "tool_approval_resolved") {
    resolved(data);
  }
  // Every event is handled without error, and unknown types are ignored.
  return {};
}

void acpTurn::toolRequest(const std::string& data) {
  std::string id = cloud::str(data, {"request_id", "tool_call_id"});
  if (id.empty()) return;
  std::string name = cloud::str(data, {"tool_name"});
  std::string title = cloud::str(data, {"reasoning.title"});
  // The title falls back from reasoning.title to tool_name to "Tool".
  if (title.empty()) title = name.empty() ? "Tool" : name;
  if (lower(name) == "todowrite") todoPlan(data);
  nlohmann::json v = parsed(data);
  nlohmann::json payload = v.is_object() && v.contains("payload") ? v["payload"] : nlohmann::json();
  // A repeated id sends an update only when its title changed, and then carries the payload even
  // when null; otherwise it is dropped.
  if (auto it = tools_.find(id); it != tools_.end()) {
    if (it->second == title) return;
    it->second = title;
    send({{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"title", title}, {"rawInput", payload}});
    return;
  }
  tools_[id] = title;
  nlohmann::ordered_json u = {{"sessionUpdate", "tool_call"},
                              {"toolCallId", id},
                              {"title", title},
                              {"kind", acpKind(name)},
                              {"status", "in_progress"}};
  // rawInput is left out of a new call that has no payload.
  if (!payload.is_null()) u["rawInput"] = payload;
  send(u);
}

void acpTurn::todoPlan(const std::string& data) {
  nlohmann::json v = parsed(data);
  if (!v.is_object() || !v.contains("payload") || !v["payload"].is_object()) return;
  const nlohmann::json& p = v["payload"];
  if (!p.contains("todos") || !p["todos"].is_array() || p["todos"].empty()) return;
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& todo : p["todos"]) {
    auto field = [&](const char* k) {
      return todo.is_object() && todo.contains(k) && todo[k].is_string() ? todo[k].get<std::string>() : "";
    };
    std::string status = field("status");
    // Any other status, a missing one included, becomes pending.
    if (status != "in_progress" && status != "completed") status = "pending";
    entries.push_back({{"priority", "medium"}, {"content", field("content")}, {"status", status}});
  }
  send({{"sessionUpdate", "plan"}, {"entries", std::move(entries)}});
}

void acpTurn::toolResult(const std::string& data) {
  std::string id = cloud::str(data, {"request_id", "tool_call_id"});
  if (id.empty()) return;
  // A result for an id never announced first creates its tool_call from the result's own data, so
  // the update refers to a known call.
  if (!tools_.contains(id)) toolRequest(data);
  nlohmann::json v = parsed(data);
  bool is_error = v.is_object() && v.contains("is_error") && v["is_error"].is_boolean() && v["is_error"].get<bool>();
  std::string result;
  if (v.is_object() && v.contains("result")) {
    auto [enc, err] = jsonx::Encode(v["result"]);
    result = enc;
  }
  nlohmann::ordered_json u = {
      {"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", is_error ? "failed" : "completed"}};
  // The result is encoded and reparsed by resultText, so string results appear unquoted and long
  // ones cut.
  if (std::string text = resultText(result); !text.empty()) u["content"] = textBlock(text);
  send(u);
}

void acpTurn::startApproval(const std::string& data) {
  std::string approval = cloud::str(data, {"request_id"});
  if (approval.empty()) return;
  std::optional<ctx::Context> ac;
  ctx::CancelFunc end;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An approval already being asked or already decided is not asked again.
    if (asking_.contains(approval) || settled_.contains(approval)) return;
    auto [c, cancel] = ctx_.WithCancel();
    ac.emplace(c);
    end = cancel;
    // Keeping the cancel function lets resolved withdraw the editor's question; the count keeps
    // Wait blocked until this approval's thread ends.
    asking_[approval] = cancel;
    approvals_++;
  }
  // The thread captures this, so the turn has to outlive it, which Wait provides.
  auto run = [this, ac = *ac, end, approval, data] {
    approve(ac, approval, data);
    end();
    std::lock_guard<std::mutex> lock(mu_);
    asking_.erase(approval);
    if (--approvals_ == 0) done_.notify_all();
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    end();
    std::lock_guard<std::mutex> lock(mu_);
    asking_.erase(approval);
    if (--approvals_ == 0) done_.notify_all();
  }
}

void acpTurn::approve(const ctx::Context& c, const std::string& approval, const std::string& data) {
  // The approval appears to the editor as a pending tool call under this id, which the later
  // update and resolved reuse.
  const std::string call_id = "approval-" + approval;
  std::string label = cloud::str(data, {"tool_label", "title", "tool_name"});
  std::string title = "Approve " + (label.empty() ? std::string("a tool call") : label);
  nlohmann::ordered_json options = nlohmann::ordered_json::array(
      {{{"optionId", "allow_once"}, {"name", "Allow once"}, {"kind", "allow_once"}},
       {{"optionId", "allow_always"}, {"name", "Always allow"}, {"kind", "allow_always"}},
       {{"optionId", "reject_once"}, {"name", "Reject"}, {"kind", "reject_once"}}});
  // An elicitation from an MCP server offers only Accept and Decline, titled with the server's
  // message.
  if (cloud::str(data, {"kind"}) == "elicitation") {
    std::string server = cloud::str(data, {"server"});
    std::string message = cloud::str(data, {"message"});
    title = (server.empty() ? std::string("An MCP server") : server) + " asks: " +
            (message.empty() ? std::string("continue?") : message);
    options = nlohmann::ordered_json::array({{{"optionId", "allow_once"}, {"name", "Accept"}, {"kind", "allow_once"}},
                                             {{"optionId", "reject_once"}, {"name", "Decline"}, {"kind", "reject_once"}}});
  }
  std::string details;
  for (const char* path : {"intent", "payload_summary"}) {
    std::string d = cloud::str(data, {path});
    if (d.empty()) continue;
    details += (details.empty() ? "" : "\n\n") + d;
  }
  nlohmann::ordered_json call = {
      {"sessionUpdate", "tool_call"}, {"toolCallId", call_id}, {"title", title}, {"kind", "other"}, {"status", "pending"}};
  if (!details.empty()) call["content"] = textBlock(details);
  send(call);

  nlohmann::json answer;
  // Blocks until the editor answers, the call fails, or c is cancelled, which resolved does when
  // the cloud decides first.
  errs::Error err = a_.conn->Call(c, "session/request_permission",
                                  nlohmann::ordered_json{{"sessionId", s_->id},
                                                         {"toolCall",
                                                          {{"toolCallId", call_id},
                                                           {"title", title},
                                                           {"kind", "other"},
                                                           {"status", "pending"}}},
                                                         {"options", options}},
                                  &answer);
  std::string outcome, option;
  if (!err && answer.is_object() && answer.contains("outcome") && answer["outcome"].is_object()) {
    const auto& o = answer["outcome"];
    if (o.contains("outcome") && o["outcome"].is_string()) outcome = o["outcome"].get<std::string>();
    if (o.contains("optionId") && o["optionId"].is_string()) option = o["optionId"].get<std::string>();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    asking_.erase(approval);
    // Nothing goes to the cloud when the call failed, the editor did not select an option, or the
    // cloud already resolved it; settled_ makes the editor's answer and resolved exclusive.
    if (err || outcome != "selected" || settled_.contains(approval)) return;
    settled_.insert(approval);
  }
  // Any option other than the two allow options counts as a rejection.
  const bool approved = option == "allow_once" || option == "allow_always";
  const bool always = option == "allow_always";
  // The conversation this turn follows, not the session's current one: an
  // agent switch during the turn empties that, and the cloud turn would
  // wait for this answer for ever.
  auto [ac, done] = ctx::Context::Background().WithTimeout(std::chrono::seconds(30));
  ctx::CancelAtEnd at_end{done};
  errs::Error aerr = c_.Approve(ac, conversation_, approval, approved, always);
  nlohmann::ordered_json u = {
      {"sessionUpdate", "tool_call_update"}, {"toolCallId", call_id}, {"status", approved && !aerr ? "completed" : "failed"}};
  if (aerr) u["content"] = textBlock("The answer did not reach tolvane: " + cloud::explain(aerr, ""));
  send(u);
}

void acpTurn::resolved(const std::string& data) {
  std::string approval = cloud::str(data, {"request_id"});
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = asking_.find(approval);
    // Resolutions for approvals not being asked, as in replay, or already settled are ignored.
    if (it == asking_.end() || settled_.contains(approval)) return;
    settled_.insert(approval);
    it->second();  // withdraws the editor's question
  }
  nlohmann::json v = parsed(data);
  bool approved = v.is_object() && v.contains("approved") && v["approved"].is_boolean() && v["approved"].get<bool>();
  std::string text = approved ? "Approved" : "Rejected";
  // The decider's name is added only when the event carries one.
  if (std::string by = cloud::str(data, {"decided_by_name"}); !by.empty()) text += " by " + by;
  text += " in tolvane";
  send({{"sessionUpdate", "tool_call_update"},
        {"toolCallId", "approval-" + approval},
        {"status", approved ? "completed" : "failed"},
        {"content", textBlock(text)}});
}

}  // namespace acpagent

#include "test/interop/modelgateway.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "internal/format/format.h"

namespace interop {

namespace {

using nlohmann::json;

// Encodes server-sent events; an empty name omits the event line, so {"", {"a":1}} becomes "data:
// {\"a\":1}\n\n", with the blank line ending each event.
std::string sse(const std::vector<std::pair<std::string, json>>& events) {
  std::string out;
  for (const auto& [name, data] : events) {
    if (!name.empty()) out += "event: " + name + "\n";
    out += "data: " + data.dump() + "\n\n";
  }
  return out;
}

// A request without "stream": true gets one complete message; otherwise the stream runs
// message_start, one text block carrying kPong, message_delta with end_turn, then message_stop.
void anthropic(const json& req, httplib::Response& res) {
  const std::string model = req.value("model", "model");
  json usage = {{"input_tokens", 1}, {"output_tokens", 1}};
  if (!req.value("stream", false)) {
    res.set_content(json{{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", model},
                         {"content", json::array({{{"type", "text"}, {"text", kPong}}})},
                         {"stop_reason", "end_turn"}, {"stop_sequence", nullptr}, {"usage", usage}}
                        .dump(),
                    "application/json");
    return;
  }
  res.set_content(
      sse({{"message_start",
            {{"type", "message_start"},
             {"message", {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", model},
                          {"content", json::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                          {"usage", usage}}}}},
           {"content_block_start",
            {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}},
           {"content_block_delta",
            {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", kPong}}}}},
           {"content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}},
           {"message_delta",
            {{"type", "message_delta"},
             {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
             {"usage", {{"output_tokens", 1}}}}},
           {"message_stop", {{"type", "message_stop"}}}}),
      "text/event-stream");
}

// Always streams, whatever the request asks: a role chunk with kPong and no finish reason, an
// empty chunk finishing with "stop", then the [DONE] marker.
void chatCompletions(const json& req, httplib::Response& res) {
  auto chunk = [&](json delta, json finish) {
    return json{{"id", "c1"},
                {"object", "chat.completion.chunk"},
                {"created", 1},
                {"model", req.value("model", "model")},
                {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
  };
  std::string body = sse({{"", chunk({{"role", "assistant"}, {"content", kPong}}, nullptr)},
                          {"", chunk(json::object(), "stop")}});
  body += "data: [DONE]\n\n";
  res.set_content(body, "text/event-stream");
}

}  // namespace

ModelGateway::ModelGateway() : server_(std::make_unique<httplib::Server>()) {
  // The logger runs on the server thread for each handled request, so the list is only touched
  // under mu_.
  server_->set_logger([this](const httplib::Request& req, const httplib::Response&) {
    Request r{req.method, req.path, req.body, {}};
    for (const auto& [k, v] : req.headers) r.headers[format::Lower(k)] = v;
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(std::move(r));
  });
  server_->Post("/v1/messages", [](const httplib::Request& req, httplib::Response& res) {
    anthropic(json::parse(req.body, nullptr, false), res);
  });
  server_->Post("/v1/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
    chatCompletions(json::parse(req.body, nullptr, false), res);
  });
  server_->Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data": [], "has_more": false})", "application/json");
  });
  // Binding before starting the thread means port_ is known as soon as the constructor returns and
  // URL can be used right away.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

// stop makes listen_after_bind return, so the join after it can finish.
ModelGateway::~ModelGateway() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ModelGateway::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Returns a copy taken under the lock, so the caller can read it while the server thread keeps
// appending.
std::vector<ModelGateway::Request> ModelGateway::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

}  // namespace interop

/*
 * Turns each request into the JSON object that the gateway records and matches routes against, and
 * builds the tables of named handlers that a route's "handler" is looked up in. The main table
 * joins the local Echo and Skills answers with handlers from other files, built once on first use.
 * Streaming POST handlers sit in a table of their own.
 */
#include "test/gateway/handlers.h"

#include <chrono>

#include "test/gateway/folder_handlers.h"
#include "test/gateway/plankey_handlers.h"
#include "test/gateway/signed_handlers.h"

namespace testgateway {

// Each byte becomes two digits, high nibble first, so n bytes give 2n characters; for example 0xA5
// gives "a5".
std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// The target splits at its first '?': "/a?b=1" gives path "/a" and query "b=1", and a target
// without '?' gets an empty query.
nlohmann::json RequestJSON(const httplib::Request& req) {
  std::string path = req.target;
  std::string query;
  if (size_t q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  std::string host = req.get_header_value("Host");
  // A trailing ":port" is dropped ("app.test:8443" gives "app.test"), but a Host containing ']' is
  // kept whole, so a bracketed IPv6 address such as "[::1]:443" keeps its port.
  if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
    host.resize(colon);
  }
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [k, v] : req.headers) {
    // httplib adds these itself; they were not sent.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    headers.push_back({k, v});
  }
  // at_ms is wall-clock milliseconds since the epoch, held as a double so fractions of a
  // millisecond survive.
  auto at = std::chrono::system_clock::now().time_since_epoch();
  return {{"method", req.method}, {"host", host},       {"path", path},
          {"query", query},       {"headers", headers}, {"body", req.body},
          {"at_ms", std::chrono::duration<double, std::milli>(at).count()},
          {"peer_port", req.remote_port}};
}

namespace {

// Answers with the request it received, as JSON.
void Echo(const httplib::Request& req, httplib::Response& res, const nlohmann::json&, State&) {
  res.status = 200;
  // The replace handler lets a body with invalid UTF-8 be dumped instead of throwing.
  res.set_content(RequestJSON(req).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

// "skills" answers GET /quorlin/skills with the organization's skills.
// Params: "answer" (the answer object, default {"sync_skills": false}),
// "etag" (default "\"s1\""): sent as ETag, and an If-None-Match of it gets
// 304; "require_token": a bearer token, any other gets 401.
void Skills(const httplib::Request& req, httplib::Response& res, const nlohmann::json& route, State&) {
  nlohmann::json p = route.value("params", nlohmann::json::object());
  // The token check comes first, so a wrong token gets 401 even when If-None-Match matches.
  if (p.contains("require_token") &&
      req.get_header_value("Authorization") != "Bearer " + p["require_token"].get<std::string>()) {
    res.status = 401;
    return;
  }
  std::string etag = p.value("etag", "\"s1\"");
  // An empty "etag" param turns off both the ETag header and the 304 answer.
  if (!etag.empty() && req.get_header_value("If-None-Match") == etag) {
    res.status = 304;
    return;
  }
  if (!etag.empty()) res.set_header("ETag", etag);
  res.status = 200;
  res.set_content(p.value("answer", nlohmann::json{{"sync_skills", false}}).dump(), "application/json");
}

}  // namespace

const std::map<std::string, Handler>& Handlers() {
  // The lambda runs once, on the first call; the Add* functions then add their entries to the same
  // map before it is frozen as const.
  static const std::map<std::string, Handler> handlers = [] {
    std::map<std::string, Handler> h = {
        {"echo", Echo},
        {"policy", PolicyHandler},
        {"jwks", KeySetHandler},
        {"release_feed", ReleaseFeedHandler},
        {"folder_download", FolderDownloadHandler},
        {"skills", Skills},
    };
    AddOAuthHandlers(h);
    AddPlanKeyHandlers(h);
    AddCloudHandlers(h);
    AddMCPHandler(h);
    AddModelHandlers(h);
    return h;
  }();
  return handlers;
}

const std::map<std::string, StreamingHandler>& StreamingHandlers() {
  // Only "folder_upload" reads its body as it arrives; HandleReading collects the whole body first
  // for every other route.
  static const std::map<std::string, StreamingHandler> handlers = {
      {"folder_upload", FolderUploadHandler},
  };
  return handlers;
}

}  // namespace testgateway

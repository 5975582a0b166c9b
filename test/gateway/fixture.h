// A test gateway for one test: starts tolvane-test-gateway on an ephemeral
// port in a fresh temporary folder, waits until it listens, and stops it
// and removes the folder at the end.
//
//   testgateway::Gateway gw;                      // started, or gw.Error() says why
//   gw.SetRoutes({{.host = "app.test", .path = "/x", .json = R"({"a":1})"}});
//   testgateway::EnvScope env(gw);                // this process trusts and resolves it
//   ... request gw.Origin("app.test") + "/x" ...
//   auto seen = gw.Requests();
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testgateway {

struct Chunk {
  std::string data;
  int delay_ms = 0;
};

// One way of answering; see gateway.cpp for the meaning of each field.
struct Route {
  std::string host;
  std::string method;
  std::string path;
  std::string path_prefix;
  std::optional<std::string> query;
  int times = 0;  // 0: unlimited
  int status = 0;  // 0: 200 (302 with redirect)
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<std::string> json;  // a JSON text, sent as application/json
  std::string body_file;
  size_t fill_count = 0;
  char fill_byte = 'x';
  int delay_ms = 0;
  std::optional<size_t> cut_after;
  std::vector<Chunk> chunks;
  std::string redirect;
  std::string handler;
  std::string params;  // a JSON text for the handler, if any
};

struct Recorded {
  std::string method;
  std::string host;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double at_ms = 0;  // when it arrived, milliseconds since 1970
  int peer_port = 0;  // the client's port: requests on one connection share it

  // The first value of a header, ignoring the name's case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class Gateway {
 public:
  Gateway();
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Empty when the gateway runs.
  const std::string& Error() const { return error_; }
  int Port() const { return port_; }
  // "https://HOST:PORT".
  std::string Origin(std::string_view host = "gateway.test") const;
  // The test CA's certificate file (for TOLVANE_TEST_CA).
  std::string CAFile() const { return dir_ + "/ca.pem"; }
  // "name:PORT:127.0.0.1,..." for every gateway name (for TOLVANE_TEST_RESOLVE).
  std::string Resolve() const;

  void SetRoutes(const std::vector<Route>& routes);
  // The whole routes.json text.
  void SetRoutesJSON(const std::string& text);
  std::vector<Recorded> Requests() const;
  void ClearRequests();

  // The gateway's folder (requests.jsonl, uploads.jsonl, ...).
  const std::string& Dir() const { return dir_; }

  // The environment for a program run against this gateway.
  std::vector<std::pair<std::string, std::string>> Env() const;

 private:
  std::string dir_;
  std::string error_;
  int pid_ = -1;
  int port_ = 0;
};

// Sets TOLVANE_TEST_CA and TOLVANE_TEST_RESOLVE in this process for its
// lifetime and puts the earlier values back after.
class EnvScope {
 public:
  explicit EnvScope(const Gateway& gw);
  ~EnvScope();
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testgateway

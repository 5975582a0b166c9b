// A model gateway on loopback that answers the few requests Claude Code and
// OpenCode make for one prompt (Anthropic messages, OpenAI-compatible chat
// completions, model lists) with the text "pong-from-gateway", and records
// every request.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace interop {

class ModelGateway {
 public:
  struct Request {
    std::string method, path, body;
    std::map<std::string, std::string> headers;  // names in lower case
  };

  ModelGateway();
  ~ModelGateway();
  ModelGateway(const ModelGateway&) = delete;
  ModelGateway& operator=(const ModelGateway&) = delete;

  // "http://127.0.0.1:PORT".
  std::string URL() const;
  std::vector<Request> Requests() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
};

inline constexpr const char* kPong = "pong-from-gateway";

}  // namespace interop

// tolvane-test-gateway: a local TLS server that stands in for an
// organization's server, its model gateway and its release feed in tests.
//
//   tolvane-test-gateway --dir DIR [--port N]
//
// DIR holds the run's files:
//   ca.pem, server.pem, server-key.pem  made at start when ca.pem is missing
//   routes.json      how to answer; read again whenever it changes
//   requests.jsonl   one JSON object per request received, written before
//                    the answer goes out
//   port             the port, written once the server listens
//
// routes.json is {"routes": [ROUTE, ...]}; the first route that matches
// answers. A ROUTE matches on any of "host" (the Host header without port,
// ignoring case), "method", "path" (exact) or "path_prefix", and "query"
// (the raw query, exact); "times": N lets it answer N times only (counts
// start again when the file changes). It answers with:
//   "status" (200), "headers" {name: value}, "body" (text) or "json" (any
//   value) or "body_file" (a path), "fill": {"byte": "x", "count": N}
//   appended to the body, "delay_ms" before answering, "cut_after": N to
//   send only N bytes of the body (with the full length announced) and drop
//   the connection, "chunks": [{"data": TEXT, "delay_ms": N}, ...] to stream
//   a chunked body, "redirect": URL (status 302 unless "status" says
//   another 3xx), or "handler": NAME for a named handler (handlers.h).
// In texts, {{port}} is the gateway's port, {{host}} the requested host and
// {{origin}} "https://" with the Host header.
// Requests that match no route get 404.

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/gateway/certs.h"
#include <openssl/evp.h>

#include "test/gateway/handlers.h"
#include "test/gateway/hosts.h"

namespace testgateway {
namespace {

using nlohmann::json;

std::string ReadFile(const std::string& path, bool* ok = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (ok != nullptr) *ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteFileAtomic(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

class Gateway {
 public:
  explicit Gateway(std::string dir) { state_.dir = std::move(dir); }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(stop_mu_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    json record = RequestJSON(req);
    Record(record);
    json route = Match(record);
    if (route.is_null()) {
      res.status = 404;
      res.set_content("no route for " + req.method + " " + record["host"].get<std::string>() + " " +
                          record["path"].get<std::string>() + "\n",
                      "text/plain");
      return;
    }
    Subst subst{std::to_string(req.local_port), record["host"].get<std::string>(),
                "https://" + req.get_header_value("Host")};
    if (int delay = route.value("delay_ms", 0); delay > 0) Sleep(delay);

    if (route.contains("handler")) {
      std::string name = route["handler"].get<std::string>();
      auto it = Handlers().find(name);
      if (it == Handlers().end()) {
        res.status = 500;
        res.set_content("no handler " + name + "\n", "text/plain");
        return;
      }
      it->second(req, res, route, state_);
      return;
    }

    res.status = route.value("status", 200);
    std::string content_type = "text/plain";
    std::string body;
    if (route.contains("json")) {
      body = route["json"].dump();
      content_type = "application/json";
    } else if (route.contains("body_file")) {
      body = ReadFile(route["body_file"].get<std::string>());
    } else {
      body = route.value("body", "");
    }
    subst.Apply(body);
    if (route.contains("fill")) {
      std::string byte = route["fill"].value("byte", "x");
      body.append(route["fill"].value("count", size_t{0}), byte.empty() ? 'x' : byte[0]);
    }
    if (route.contains("headers")) {
      for (const auto& [k, v] : route["headers"].items()) {
        std::string value = v.get<std::string>();
        subst.Apply(value);
        if (Lower(k) == "content-type") {
          content_type = value;
        } else {
          res.set_header(k, value);
        }
      }
    }
    if (route.contains("redirect")) {
      std::string location = route["redirect"].get<std::string>();
      subst.Apply(location);
      res.set_header("Location", location);
      if (res.status < 300 || res.status > 399) res.status = 302;
    }

    if (route.contains("chunks")) {
      json chunks = route["chunks"];
      res.set_chunked_content_provider(
          content_type, [this, chunks, subst](size_t, httplib::DataSink& sink) {
            for (const auto& ch : chunks) {
              if (int d = ch.value("delay_ms", 0); d > 0 && !Sleep(d)) return false;
              std::string data = ch.value("data", "");
              subst.Apply(data);
              if (!sink.write(data.data(), data.size())) return false;
            }
            sink.done();
            return true;
          });
      return;
    }
    if (route.contains("cut_after")) {
      size_t cut = route["cut_after"].get<size_t>();
      auto shared = std::make_shared<std::string>(std::move(body));
      res.set_content_provider(shared->size(), content_type,
                               [shared, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < cut) {
                                   size_t n = std::min(cut, shared->size()) - offset;
                                   sink.write(shared->data() + offset, n);
                                   return true;
                                 }
                                 return false;  // drop the connection mid-body
                               });
      return;
    }
    res.set_content(body, content_type);
  }

  // POST bodies arrive through a reader: a streaming handler takes the body
  // as it comes, every other route gets it whole as before.
  void HandleReading(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    json record = RequestJSON(req);
    json route = Match(record, false);
    std::string name = route.is_object() ? route.value("handler", "") : "";
    auto it = StreamingHandlers().find(name);
    if (it != StreamingHandlers().end()) {
      Match(record);  // counts the route's use
      Record(record);
      it->second(req, res, route, state_, reader);
      return;
    }
    httplib::Request full = req;
    reader([&full](const char* data, size_t n) {
      full.body.append(data, n);
      return true;
    });
    Handle(full, res);
  }

 private:
  struct Subst {
    std::string port, host, origin;
    void Apply(std::string& s) const {
      if (s.find("{{") == std::string::npos) return;
      ReplaceAll(s, "{{port}}", port);
      ReplaceAll(s, "{{host}}", host);
      ReplaceAll(s, "{{origin}}", origin);
    }
  };

  // False when the gateway is stopping.
  bool Sleep(int ms) {
    std::unique_lock<std::mutex> lock(stop_mu_);
    return !stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
  }

  // The body goes in twice: as text for people reading the file (invalid
  // UTF-8 shown as U+FFFD) and as base64, its exact bytes, for tests.
  void Record(json record) {
    if (record.contains("body") && record["body"].is_string()) {
      const auto& body = record["body"].get_ref<const std::string&>();
      std::string b64(4 * ((body.size() + 2) / 3) + 1, '\0');
      int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                              reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
      b64.resize(static_cast<size_t>(n));
      record["body_base64"] = b64;
    }
    std::lock_guard<std::mutex> lock(record_mu_);
    std::ofstream out(state_.dir + "/requests.jsonl", std::ios::app | std::ios::binary);
    out << record.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  }

  json Match(const json& r, bool count = true) {
    std::lock_guard<std::mutex> lock(routes_mu_);
    bool ok = false;
    std::string text = ReadFile(state_.dir + "/routes.json", &ok);
    if (!ok) text = "{}";
    if (text != routes_text_) {
      routes_text_ = text;
      used_.clear();
      routes_ = json::parse(text, nullptr, false);
      if (routes_.is_discarded()) {
        std::cerr << "tolvane-test-gateway: routes.json does not parse\n";
        routes_ = json::object();
      }
    }
    if (!routes_.contains("routes")) return nullptr;
    const json& list = routes_["routes"];
    for (size_t i = 0; i < list.size(); ++i) {
      const json& rt = list[i];
      if (rt.contains("host") && Lower(rt["host"].get<std::string>()) != Lower(r["host"])) continue;
      if (rt.contains("method") && rt["method"] != r["method"]) continue;
      if (rt.contains("path") && rt["path"] != r["path"]) continue;
      if (rt.contains("path_prefix") &&
          r["path"].get<std::string>().rfind(rt["path_prefix"].get<std::string>(), 0) != 0) {
        continue;
      }
      if (rt.contains("query") && rt["query"] != r["query"]) continue;
      if (rt.contains("times")) {
        if (used_[i] >= rt["times"].get<int>()) continue;
      }
      if (count) ++used_[i];
      return rt;
    }
    return nullptr;
  }

  State state_;
  std::mutex record_mu_;
  std::mutex routes_mu_;
  std::string routes_text_ = "\x01";
  json routes_;
  std::map<size_t, int> used_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

int Main(int argc, char** argv) {
  std::string dir;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::cerr << "usage: tolvane-test-gateway --dir DIR [--port N]\n";
      return 2;
    }
  }
  if (dir.empty()) {
    std::cerr << "usage: tolvane-test-gateway --dir DIR [--port N]\n";
    return 2;
  }

  // Signals are taken by one thread with sigwait so that stopping is orderly.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  struct stat st {};
  if (stat((dir + "/ca.pem").c_str(), &st) != 0) {
    std::string err = MakeCertificates(dir, HostNames());
    if (!err.empty()) {
      std::cerr << "tolvane-test-gateway: " << err << "\n";
      return 1;
    }
  }
  httplib::SSLServer server((dir + "/server.pem").c_str(), (dir + "/server-key.pem").c_str());
  if (!server.is_valid()) {
    std::cerr << "tolvane-test-gateway: cannot load the certificates in " << dir << "\n";
    return 1;
  }
  Gateway gw(dir);
  auto handle = [&gw](const httplib::Request& req, httplib::Response& res) { gw.Handle(req, res); };
  server.Get(".*", handle);
  server.Post(".*", [&gw](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    gw.HandleReading(req, res, reader);
  });
  server.Put(".*", handle);
  server.Patch(".*", handle);
  server.Delete(".*", handle);
  server.Options(".*", handle);
  // Debian ships the library compiled, so its CPPHTTPLIB_* sizes cannot be
  // changed from here; both are set at run time instead. Every pooled
  // client connection holds a worker for the whole keep-alive time, so the
  // default of 8 workers left new connections queued behind idle ones, and
  // the default listen backlog of 5 overflowed when a test opened several
  // connections at once on a busy machine.
  server.new_task_queue = [] { return new httplib::ThreadPool(128); };
  int listen_fd = -1;
  server.set_socket_options([&listen_fd](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    listen_fd = sock;  // the last one made before listening is the listener
  });
  // A client process on a loaded machine can stall for seconds in its TLS
  // handshake or before its first request. The library's read wait (5 s,
  // which also bounds the handshake) and a short keep-alive time (which is
  // also the wait for a connection's first request) then drop it: the client
  // sees "failed sending data to the peer" (its handshake outlived the read
  // wait) or an empty reply. Slow clients are waited for instead; an idle
  // connection pins a worker for as long, hence the large pool, and a stop
  // exits at once (see below).
  server.set_read_timeout(60);
  server.set_write_timeout(60);
  server.set_keep_alive_timeout(60);
  server.set_tcp_nodelay(true);  // no 40 ms Nagle stalls between head and body
  server.set_payload_max_length(64u << 20);

  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      std::cerr << "tolvane-test-gateway: cannot listen\n";
      return 1;
    }
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    std::cerr << "tolvane-test-gateway: cannot listen on port " << port << "\n";
    return 1;
  }
  // listen() again on the bound socket only raises its backlog.
  if (listen_fd < 0 || ::listen(listen_fd, 128) != 0) {
    std::cerr << "tolvane-test-gateway: cannot set the listen backlog\n";
    return 1;
  }
  if (!WriteFileAtomic(dir + "/port", std::to_string(port) + "\n")) {
    std::cerr << "tolvane-test-gateway: cannot write " << dir << "/port\n";
    return 1;
  }
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    gw.Stop();
    server.stop();
    // Not waiting for the workers: they may sit on idle connections until
    // the keep-alive time ends. Every request is recorded before its answer.
    std::_Exit(0);
  });
  stopper.detach();
  server.listen_after_bind();
  return 0;
}

}  // namespace
}  // namespace testgateway

int main(int argc, char** argv) { return testgateway::Main(argc, argv); }

/*
 * Runs the test gateway binary as a child process for one test and exchanges everything with it
 * through files in a private temporary folder: routes.json is written for it, and it leaves its
 * port in "port" and each request it saw as a line of requests.jsonl. The constructor does all the
 * setup; when the folder, the spawn or the wait fails, it leaves Error() non-empty and Port()
 * zero. The destructor stops the process and deletes the folder, so the recorded files go with the
 * Gateway. EnvScope copies Env() into this process's environment and restores the earlier values.
 */
#include "test/gateway/fixture.h"

#include "internal/cryptox/cryptox.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "test/gateway/hosts.h"

extern char** environ;

namespace testgateway {
namespace {

using nlohmann::json;

// Compares header names ignoring ASCII case; bytes go through unsigned char first because
// std::tolower on a negative char is undefined.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Writes a ".tmp" sibling and renames it over the target, so anyone reading the path sees the old
// file or the whole new one, never half a write.
void WriteAtomic(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
  }
  // The stream's scope has already closed and flushed the file before it is renamed.
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

// Searches in arrival order, so with a repeated header the first value wins.
std::string Recorded::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return "";
}

bool Recorded::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return true;
  }
  return false;
}

Gateway::Gateway() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/tolvane-gateway-XXXXXX";
  // mkdtemp fills in the trailing XXXXXX in place, so it needs a writable, NUL-terminated buffer
  // rather than the string's const data.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  if (mkdtemp(buf.data()) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = buf.data();
  // An empty route list exists before the process starts, so the gateway never finds the folder
  // without routes.json.
  SetRoutesJSON("{\"routes\":[]}");

  std::string bin = TOLVANE_TEST_GATEWAY_BIN;
  std::vector<std::string> args = {bin, "--dir", dir_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Passes this process's environment to the child; the binary path is used as given, with no PATH
  // search.
  if (posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    error_ = "cannot start " + bin;
    return;
  }
  pid_ = pid;
  // Polls every 10 ms for up to 20 seconds; a port counts only once it parses as a positive
  // integer, which also skips a file that is missing or only partly written.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(dir_ + "/port");
    int port = 0;
    if (in >> port && port > 0) {
      port_ = port;
      return;
    }
    int status = 0;
    // WNOHANG reaps a child that already exited, so a gateway that died fails at once instead of
    // after 20 seconds; pid_ is reset so the destructor does not signal a reaped process.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "the test gateway ended before it listened";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error_ = "the test gateway did not start within 20 seconds";
}

Gateway::~Gateway() {
  // SIGTERM first, polling every 5 ms; after 5 seconds SIGKILL and a blocking wait, so the child
  // is always reaped.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // dir_ stays empty only when mkdtemp failed; the error_code overload keeps remove_all from
  // throwing in a destructor.
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string Gateway::Origin(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_);
}

std::string Gateway::Resolve() const {
  std::string out;
  for (const auto& name : HostNames()) {
    if (!out.empty()) out += ",";
    out += name + ":" + std::to_string(port_) + ":127.0.0.1";
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Gateway::Env() const {
  return {{"TOLVANE_TEST_CA", CAFile()}, {"TOLVANE_TEST_RESOLVE", Resolve()}};
}

void Gateway::SetRoutesJSON(const std::string& text) { WriteAtomic(dir_ + "/routes.json", text); }

// Writes only the fields that differ from their defaults, leaving the rest to the gateway; json
// and params are parsed here, so text that is not valid JSON makes json::parse throw.
void Gateway::SetRoutes(const std::vector<Route>& routes) {
  json list = json::array();
  for (const Route& r : routes) {
    json o = json::object();
    if (!r.host.empty()) o["host"] = r.host;
    if (!r.method.empty()) o["method"] = r.method;
    if (!r.path.empty()) o["path"] = r.path;
    if (!r.path_prefix.empty()) o["path_prefix"] = r.path_prefix;
    if (r.query) o["query"] = *r.query;
    if (r.times > 0) o["times"] = r.times;
    if (r.status > 0) o["status"] = r.status;
    if (!r.headers.empty()) {
      json h = json::object();
      for (const auto& [k, v] : r.headers) h[k] = v;
      o["headers"] = h;
    }
    if (r.body) o["body"] = *r.body;
    if (r.json) o["json"] = json::parse(*r.json);
    if (!r.body_file.empty()) o["body_file"] = r.body_file;
    if (r.fill_count > 0) o["fill"] = {{"byte", std::string(1, r.fill_byte)}, {"count", r.fill_count}};
    if (r.delay_ms > 0) o["delay_ms"] = r.delay_ms;
    if (r.cut_after) o["cut_after"] = *r.cut_after;
    if (!r.chunks.empty()) {
      json cs = json::array();
      for (const auto& c : r.chunks) cs.push_back({{"data", c.data}, {"delay_ms", c.delay_ms}});
      o["chunks"] = cs;
    }
    if (!r.redirect.empty()) o["redirect"] = r.redirect;
    if (!r.handler.empty()) o["handler"] = r.handler;
    if (!r.params.empty()) o["params"] = json::parse(r.params);
    list.push_back(o);
  }
  SetRoutesJSON(json{{"routes", list}}.dump());
}

// Rereads the whole file on each call; lines that do not parse, such as one still being written,
// are skipped.
std::vector<Recorded> Gateway::Requests() const {
  std::vector<Recorded> out;
  std::ifstream in(dir_ + "/requests.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    Recorded r;
    r.method = j.value("method", "");
    r.host = j.value("host", "");
    r.path = j.value("path", "");
    r.query = j.value("query", "");
    r.body = j.value("body", "");
    // body_base64, when present, replaces the text body with its decoded bytes.
    if (j.contains("body_base64")) r.body = cryptox::Base64Decode(j.value("body_base64", "")).value;
    r.at_ms = j.value("at_ms", 0.0);
    r.peer_port = j.value("peer_port", 0);
    for (const auto& h : j["headers"]) r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    out.push_back(std::move(r));
  }
  return out;
}

// A missing file is no error; the gateway's next request starts the file again.
void Gateway::ClearRequests() {
  std::error_code ec;
  std::filesystem::remove(dir_ + "/requests.jsonl", ec);
}

// Remembers whether each variable existed, so the destructor can unset it instead of setting it to
// an empty value.
EnvScope::EnvScope(const Gateway& gw) {
  for (const auto& [k, v] : gw.Env()) {
    const char* old = std::getenv(k.c_str());
    saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(k.c_str(), v.c_str(), 1);
  }
}

EnvScope::~EnvScope() {
  for (const auto& [k, v] : saved_) {
    if (v) {
      setenv(k.c_str(), v->c_str(), 1);
    } else {
      unsetenv(k.c_str());
    }
  }
}

}  // namespace testgateway

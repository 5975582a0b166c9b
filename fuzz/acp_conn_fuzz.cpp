// Any bytes on the connection's input: every line written is one whole JSON
// object, and no request id is answered twice.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "internal/acp/conn.h"
#include "internal/jsonx/jsonx.h"

namespace {

void check(bool ok, const char* what, const std::string& line) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s: %s\n", what, line.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::ostringstream out;
  acp::Conn* self = nullptr;
  acp::Conn conn(osfs::Input::FromText(input), out,
                 [&](const ctx::Context&, const std::string& method, const std::string& params)
                     -> errs::Result<nlohmann::ordered_json> {
                   if (method.size() % 3 == 0) return acp::Errorf(-32000, "%s failed", method);
                   if (method.size() % 3 == 1) self->Notify(method, jsonx::Raw(params));
                   return nlohmann::ordered_json(jsonx::Raw(params));
                 });
  self = &conn;
  errs::Ignore(conn.Serve(ctx::Context::Background()));

  std::set<std::string> answered;
  std::istringstream lines(out.str());
  std::string line;
  while (std::getline(lines, line)) {
    auto [v, err] = jsonx::ParseKeepNumbers(line);
    check(!err && v.is_object(), "not one JSON object", line);
    check(v.value("jsonrpc", "") == "2.0", "jsonrpc member", line);
    if (v.contains("method")) continue;
    check(v.contains("id"), "answer without id", line);
    auto [id, eerr] = jsonx::Encode(v["id"]);
    if (id == "null") continue;  // the -32700 answers
    check(answered.insert(id).second, "id answered twice", line);
  }
  return 0;
}

// Any bytes on the connection's input: every line written is one whole JSON
// object, and no id is answered more often than input lines carry it (two
// requests may share an id, and each gets its answer).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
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

  // The ids each input line carries, under any spelling of the member name:
  // an upper bound of the requests that deserve an answer.
  std::map<std::string, int> asked;
  std::istringstream given(input);
  std::string line;
  while (std::getline(given, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto [v, err] = jsonx::ParseKeepNumbers(line);
    if (err || !v.is_object()) continue;
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string key = it.key();
      for (char& ch : key) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
      if (key == "id") asked[jsonx::Encode(it.value()).value]++;
    }
  }

  std::map<std::string, int> answered;
  std::istringstream lines(out.str());
  while (std::getline(lines, line)) {
    auto [v, err] = jsonx::ParseKeepNumbers(line);
    check(!err && v.is_object(), "not one JSON object", line);
    check(v.value("jsonrpc", "") == "2.0", "jsonrpc member", line);
    if (v.contains("method")) continue;
    check(v.contains("id"), "answer without id", line);
    auto [id, eerr] = jsonx::Encode(v["id"]);
    if (id == "null") continue;  // the -32700 answers
    check(++answered[id] <= asked[id], "id answered more often than asked", line);
  }
  return 0;
}

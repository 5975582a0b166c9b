// Any list of words (separated by NUL bytes): Parse must not crash, and the
// words it leaves must be the tail of the input, starting where an option
// parser has to stop.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/flags/flags.h"

namespace {
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}
bool looksLikeOption(const std::string& s) { return s.size() >= 2 && s[0] == '-'; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  flags::FlagSet fs("fuzz");
  std::string* server = fs.String("server", "https://x", "server `URL`");
  bool* json = fs.Bool("json", false, "print JSON");
  int64_t* n = fs.Int("n", 5, "count");
  bool j = false;
  fs.BoolVar(j, "j", false, "short for -json");
  auto err = fs.Parse(args);
  (void)server;
  (void)json;
  (void)n;
  (void)fs.Usage();
  if (err) return 0;
  const auto& rest = fs.Args();
  check(rest.size() <= args.size(), "more words left than given");
  const size_t k = args.size() - rest.size();
  for (size_t i = 0; i < rest.size(); ++i) check(rest[i] == args[k + i], "the words left are not the tail");
  check(rest.empty() || !looksLikeOption(rest[0]) || (k > 0 && args[k - 1] == "--"),
        "stopped before an option");
  return 0;
}

// Any bytes: the readers must not crash, agree with one another, and what
// the writer produces must read back to the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/jsonx/jsonx.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Every method of the record reader on a few keys, for crashes only.
void readRecord(const nlohmann::json& v) {
  jsonx::ObjectReader r(v, "fuzz.Record");
  for (const char* key : {"a", "b", "", "A"}) {
    std::string s;
    bool b;
    int64_t i;
    int small;
    uint64_t u;
    double d;
    timeutil::Time t;
    std::vector<std::string> list;
    std::map<std::string, std::string> m;
    nlohmann::json raw;
    r.Str(key, s);
    r.Bool(key, b);
    r.Int(key, i);
    r.Int(key, small);
    r.Uint(key, u);
    r.Double(key, d);
    r.Time(key, t);
    r.Strings(key, list);
    r.StringMap(key, m);
    r.Raw(key, raw);
    r.Object(key, "fuzz.Inner", [](jsonx::ObjectReader& in) {
      std::string s;
      in.Str("a", s);
    });
    std::vector<int64_t> ns;
    r.Objects(key, "fuzz.Inner", ns, [](jsonx::ObjectReader& in, int64_t& n) { in.Int("b", n); });
    std::map<std::string, int64_t> by;
    r.ObjectMap(key, "fuzz.Inner", by, [](jsonx::ObjectReader& in, int64_t& n) { in.Int("b", n); });
  }
  (void)r.Err();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto [v, err] = jsonx::Parse(text);
  auto [k, kerr] = jsonx::ParseKeepNumbers(text);
  size_t consumed = 0;
  auto [first, ferr] = jsonx::ParseFirst(text, &consumed);
  check(err.Text() == kerr.Text(), "Parse and ParseKeepNumbers disagree");
  check(consumed <= size, "ParseFirst consumed more than it was given");

  std::string canonical;
  if (!err) {
    check(!ferr, "ParseFirst failed where Parse did not");
    for (jsonx::WriteOptions o : {jsonx::WriteOptions{}, jsonx::WriteOptions{true, true},
                                  jsonx::WriteOptions{false, false}}) {
      auto [s, eerr] = jsonx::Encode(v, o);
      check(!eerr, "a parsed value does not encode");
      auto [again, perr] = jsonx::Parse(s);
      check(!perr, "encoded text does not parse");
      check(jsonx::Encode(again, o).value == s, "encoding is not a fixed point");
      if (!o.indent && o.escape_html) canonical = s;
    }
    // Numbers kept as written still give valid text that reads the same.
    auto [ks, kserr] = jsonx::Encode(k);
    check(!kserr, "a value with kept numbers does not encode");
    auto [kv, kverr] = jsonx::Parse(ks);
    check(!kverr, "text with kept numbers does not parse");
    // Kept numbers are exact decimals and may carry more digits than a
    // double: they agree with the parsed ones once read as doubles.
    check(jsonx::Equal(kv, v), "numbers kept as written differ in value from parsed ones");
    check(jsonx::Encode(kv).value == canonical, "kept numbers read differently");
    readRecord(v);
  }

  // Raw text encodes exactly when it is valid, and reads as the parsed value.
  auto [rs, rerr] = jsonx::Encode(jsonx::Raw(text));
  if (size == 0) {
    check(!rerr && rs == "null", "empty raw text is not null");
  } else {
    check(bool(rerr) == bool(err), "raw text and Parse disagree on validity");
    if (!rerr) {
      auto [rv, rverr] = jsonx::Parse(rs);
      check(!rverr, "raw output does not parse");
      check(jsonx::Encode(rv).value == canonical, "raw output reads differently");
    }
  }

  if (!ferr) readRecord(first);
  return 0;
}

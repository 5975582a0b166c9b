/*
 * Converts toml++ node trees to nlohmann JSON and renders JSON back to TOML text. tomlToJSON walks
 * the tree recursively, mapping scalars directly and dates, times and non-finite floats to text.
 * On the way back, tomlDocument writes each table's plain keys under a header and then recurses
 * into its sub-tables, and tomlValueText renders every value as inline TOML.
 */
#include "internal/mcp/tomljson.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <cstdlib>

#include "internal/jsonx/jsonx.h"
#include "internal/toolfiles/toml.h"

namespace mcp {

using nlohmann::json;

json tomlToJSON(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    json o = json::object();
    // Keys go through tomlOriginalText, the same as string values, so they keep what the file
    // held.
    for (const auto& [k, v] : *t) o[toolfiles::tomlOriginalText(k.str())] = tomlToJSON(v);
    return o;
  }
  if (const auto* a = n.as_array()) {
    json arr = json::array();
    for (const auto& v : *a) arr.push_back(tomlToJSON(v));
    return arr;
  }
  if (const auto* s = n.as_string()) return toolfiles::tomlOriginalText(s->get());
  if (const auto* i = n.as_integer()) return i->get();
  if (const auto* b = n.as_boolean()) return b->get();
  if (const auto* f = n.as_floating_point()) {
    // A float keeps its point, so it reads back as a float.
    char buf[64];
    // to_chars gives the shortest text that reads back exactly, so 2.0 comes out as "2" and needs
    // ".0" added; "1e+20" already has a marker, and the 'n' test catches "inf" and "nan".
    auto r = std::to_chars(buf, buf + sizeof buf, f->get());
    std::string text(buf, r.ptr);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    if (auto [num, err] = jsonx::Number::FromText(text); !err) return jsonx::NumberNode(num);
    // These have no JSON number, so they are kept as strings.
    return text;  // inf and nan have no JSON number
  }
  // Dates and times become their text. toml++'s own printing is not used:
  // it needs libm's log10, which the static release link cannot take.
  auto two = [](int v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  std::string date, time;
  auto dateText = [&](const toml::date& d) {
    return std::to_string(d.year) + "-" + two(d.month) + "-" + two(d.day);
  };
  auto timeText = [&](const toml::time& t) {
    std::string s = two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
    // Nanoseconds are padded to nine digits, then trailing zeros are cut: 1500 becomes
    // "000001500", then ".0000015"; the loop stops before the dot because nanosecond is nonzero.
    if (t.nanosecond) {
      std::string ns = std::to_string(t.nanosecond);
      s += "." + std::string(9 - ns.size(), '0') + ns;
      while (s.back() == '0') s.pop_back();
    }
    return s;
  };
  if (const auto* d = n.as_date()) return dateText(d->get());
  if (const auto* t = n.as_time()) return timeText(t->get());
  if (const auto* dt = n.as_date_time()) {
    const toml::date_time& v = dt->get();
    std::string s = dateText(v.date) + "T" + timeText(v.time);
    if (v.offset) {
      const int m = v.offset->minutes;
      // Zero minutes prints "Z"; -330 prints "-05:30".
      s += m == 0 ? std::string("Z") : (m < 0 ? "-" : "+") + two(std::abs(m) / 60) + ":" + two(std::abs(m) % 60);
    }
    return s;
  }
  // Any other node type becomes null.
  return nullptr;
}

namespace {

std::string key(const std::string& k) {
  // Only ASCII letters, digits, '_' and '-' make a bare key; an empty key or any other character
  // is quoted.
  const bool bare = !k.empty() && std::all_of(k.begin(), k.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-';
  });
  return bare ? k : toolfiles::tomlString(k);
}

}  // namespace

errs::Result<std::string> tomlValueText(const json& v) {
  if (v.is_string()) return toolfiles::tomlString(v.get<std::string>());
  if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
  if (auto n = jsonx::AsNumber(v)) return n->Text();
  // Without this an empty object would come out as "{  }" from the opening and closing texts.
  if (v.is_object() && v.empty()) return std::string("{}");
  if (v.is_array() || v.is_object()) {
    std::string out = v.is_array() ? "[" : "{ ";
    bool first = true;
    for (const auto& [k, e] : v.items()) {
      auto [text, err] = tomlValueText(e);
      if (err) return err;
      // Array elements ignore items()' index keys; object members go out as key = value.
      out += (first ? "" : ", ") + (v.is_object() ? key(k) + " = " : "") + text;
      first = false;
    }
    return out + (v.is_array() ? "]" : " }");
  }
  // Null, and any JSON type not handled above, fails.
  return errs::Error::New("config.toml cannot hold a null value");
}

errs::Result<std::string> tomlDocument(const json& object) {
  std::string out;
  // Each table: its plain keys under its header, then its sub-tables.
  std::function<errs::Error(const json&, const std::string&)> table = [&](const json& t, const std::string& path) {
    bool plain = false;
    for (const auto& [k, v] : t.items()) {
      if (v.is_object()) continue;
      // The header is written only once a plain key needs it, with a blank line before it unless
      // nothing was written yet; the root table has none.
      if (!plain && !path.empty()) out += (out.empty() ? "" : "\n") + ("[" + path + "]\n");
      plain = true;
      auto [text, err] = tomlValueText(v);
      if (err) return err;
      out += key(k) + " = " + text + "\n";
    }
    const bool empty = std::none_of(t.begin(), t.end(), [](const json&) { return true; });
    // An empty table still gets its header so it is not lost: {"a":{}} gives "[a]\n", while
    // {"a":{"b":{"c":1}}} gives only "[a.b]\nc = 1\n".
    if (empty && !path.empty()) out += (out.empty() ? "" : "\n") + ("[" + path + "]\n");
    for (const auto& [k, v] : t.items()) {
      if (!v.is_object()) continue;
      // Each level adds its key, quoted where needed, to the dotted path.
      if (auto err = table(v, path.empty() ? key(k) : path + "." + key(k))) return err;
    }
    return errs::Error{};
  };
  // The top level must be an object, because its keys go out with no header.
  if (!object.is_object()) return errs::Error::New("config.toml needs a table");
  if (auto err = table(object, "")) return err;
  return out;
}

}  // namespace mcp

/*
 * Converts between toml++ nodes and nlohmann JSON values in both directions, and renders a TOML
 * table as text. tomlToJSON walks tables and arrays recursively and maps each scalar. jsonToTOML
 * and toTOMLArray recurse through toTOML, which converts one JSON value and hands it to a
 * callback. That callback inserts the value into a table under its key or appends it to an array.
 * The first value that cannot be converted ends the walk, and its error is returned unchanged.
 */
#include "internal/clients/tomljson.h"

#include <charconv>
#include <sstream>

#include "internal/jsonx/jsonx.h"

namespace clients {

using nlohmann::json;

json tomlToJSON(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    json o = json::object();
    for (const auto& [k, v] : *t) o[std::string(k.str())] = tomlToJSON(v);
    return o;
  }
  if (const auto* a = n.as_array()) {
    json arr = json::array();
    for (const auto& v : *a) arr.push_back(tomlToJSON(v));
    return arr;
  }
  if (const auto* s = n.as_string()) return s->get();
  if (const auto* i = n.as_integer()) return i->get();
  if (const auto* b = n.as_boolean()) return b->get();
  if (const auto* f = n.as_floating_point()) {
    // A float keeps its point, so it reads back as a float.
    char buf[64];
    // to_chars gives the shortest text that reads back as the same double; for 2.0 that is "2".
    // Adding ".0" unless there is a point, an exponent or the n of inf/nan turns it into "2.0",
    // while "1e+20" stays as it is.
    auto r = std::to_chars(buf, buf + sizeof buf, f->get());
    std::string text(buf, r.ptr);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    if (auto [num, err] = jsonx::Number::FromText(text); !err) return jsonx::NumberNode(num);
    return text;  // inf and nan have no JSON number
  }
  std::ostringstream out;  // dates and times
  n.visit([&](const auto& v) { out << v; });
  return out.str();
}

namespace {

// Declared ahead because toTOML and toTOMLArray call each other.
errs::Result<toml::array> toTOMLArray(const json& a);

// Inserts the TOML form of `v` through `put`.
template <class Put>
errs::Error toTOML(const json& v, Put put) {
  if (v.is_string()) {
    put(v.get<std::string>());
  } else if (v.is_boolean()) {
    put(v.get<bool>());
  } else if (jsonx::IsNumber(v)) {
    // Integers are tried first so 3 stays a TOML integer. A number that fits neither form is an
    // error.
    if (auto i = jsonx::IntValue(v)) {
      put(*i);
    } else if (auto d = jsonx::NumberValue(v)) {
      put(*d);
    } else {
      return errs::Error::New("a number too large for config.toml");
    }
  } else if (v.is_object()) {
    auto [t, err] = jsonToTOML(v);
    if (err) return err;
    put(std::move(t));
  } else if (v.is_array()) {
    auto [a, err] = toTOMLArray(v);
    if (err) return err;
    put(std::move(a));
  } else {
    return errs::Error::New("config.toml cannot hold a null value");
  }
  return {};
}

}  // namespace

errs::Result<toml::table> jsonToTOML(const json& o) {
  toml::table t;
  for (const auto& [k, v] : o.items()) {
    // The first failing value returns its error, and no partial table comes back.
    if (auto err = toTOML(v, [&](auto&& x) { t.insert(k, std::forward<decltype(x)>(x)); })) return err;
  }
  return t;
}

namespace {

errs::Result<toml::array> toTOMLArray(const json& a) {
  toml::array arr;
  for (const auto& v : a) {
    if (auto err = toTOML(v, [&](auto&& x) { arr.push_back(std::forward<decltype(x)>(x)); })) return err;
  }
  return arr;
}

}  // namespace

std::string tomlText(const toml::table& t) {
  std::ostringstream out;
  out << toml::toml_formatter(t, toml::format_flags::none);
  return out.str();
}

}  // namespace clients

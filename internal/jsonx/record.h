// Records declared once: a record's field list drives both Marshal and
// Unmarshal, in declared order, with Go's encoding/json rules.
//
//   struct Session {
//     static constexpr std::string_view kJSONName = "store.Session";  // for error texts
//     std::string GatewayURL;
//     std::string Email;
//     timeutil::Time AccessExpiry;
//     std::optional<std::string> Team;   // absent, or a string (even "")
//   };
//   template <class V>
//   void Fields(V& v, Session& s) {
//     v("gateway_url", s.GatewayURL);
//     v("email", s.Email, jsonx::OmitEmpty);
//     v("access_expiry", s.AccessExpiry);
//     v("team", s.Team, jsonx::OmitEmpty);
//   }
//
//   auto [text, err] = jsonx::Marshal(session, {.indent = true});
//   Session back;
//   errs::Error err = jsonx::Unmarshal(text, back);
//
// `Fields` sits in the record's namespace (it is found by argument-dependent
// lookup) and only names fields; Marshal never writes through it.
//
// The field's type decides its JSON form:
//   std::string, bool, int, int64_t, uint64_t, double   string, bool, number
//   timeutil::Time                  RFC 3339 text with nanoseconds
//   jsonx::Number                   a number kept exactly as written
//   nlohmann::json                  any value kept as it came (numbers exactly)
//   std::optional<T>                T, or absent/null (Go's *T)
//   a record (has Fields)           a nested object
//   std::vector<T>                  a list of strings or records
//   std::map<std::string, T>        an object of strings or records, keys sorted
// Options:
//   OmitEmpty  left out when "", 0, false, an empty list or map, an absent
//              optional or a null value (Go's omitempty; a time or a nested
//              record is never empty, as in Go)
//   OmitZero   left out when zero, times and records included (Go's omitzero)
//   NonNil     an empty list or map is written as [] or {} instead of null
//
// Unmarshal follows ObjectReader: a missing key or null leaves the field as
// it was (a null optional, list or map is cleared), keys match exactly or
// else without regard to case, a wrong type is an error naming the field
// and the other fields are still read, and the first error is returned.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timeutil/timeutil.h"

namespace jsonx {

enum FieldOption : unsigned {
  OmitEmpty = 1,
  OmitZero = 2,
  NonNil = 4,
};

namespace detail {

// A record is a type for which Fields(visitor, record) is declared.
struct ProbeVisitor {
  template <class T>
  void operator()(std::string_view, T&, unsigned = 0) {}
};
template <class T>
concept Record = requires(ProbeVisitor& v, T& r) { Fields(v, r); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <class T>
struct IsRecordList : std::false_type {};
template <Record T>
struct IsRecordList<std::vector<T>> : std::true_type {};
template <class T>
struct IsRecordMap : std::false_type {};
template <Record T>
struct IsRecordMap<std::map<std::string, T>> : std::true_type {};

template <Record T>
constexpr std::string_view RecordName() {
  if constexpr (requires { T::kJSONName; }) {
    return T::kJSONName;
  } else {
    static_assert(requires { T::kJSONName; },
                  "a JSON record declares static constexpr std::string_view kJSONName = \"pkg.Type\"");
    return {};
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, Number>) {
    return v.Text().empty();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v.is_null();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else {
    return false;  // times and records
  }
}

template <class T>
bool IsZero(const T& v);

template <class T>
nlohmann::ordered_json ToJSON(const T& v, unsigned opts);

class Marshaler {
 public:
  explicit Marshaler(nlohmann::ordered_json& out) : out_(out) {}
  template <class T>
  void operator()(std::string_view key, const T& field, unsigned opts = 0) {
    if ((opts & OmitEmpty) && IsEmpty(field)) return;
    if ((opts & OmitZero) && IsZero(field)) return;
    out_[std::string(key)] = ToJSON(field, opts);
  }

 private:
  nlohmann::ordered_json& out_;
};

template <Record T>
nlohmann::ordered_json RecordJSON(const T& rec) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  Marshaler m(out);
  Fields(m, const_cast<T&>(rec));  // the marshaler only reads
  return out;
}

template <class T>
bool IsZero(const T& v) {
  if constexpr (std::is_same_v<T, timeutil::Time>) {
    return v.IsZero();
  } else if constexpr (Record<T>) {
    bool zero = true;
    auto probe = [&](std::string_view, const auto& f, unsigned = 0) { zero = zero && IsZero(f); };
    Fields(probe, const_cast<T&>(v));
    return zero;
  } else {
    return IsEmpty(v);
  }
}

template <class T>
nlohmann::ordered_json ToJSON(const T& v, unsigned opts) {
  using J = nlohmann::ordered_json;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return J(v);
  } else if constexpr (std::is_same_v<T, timeutil::Time>) {
    return J(timeutil::FormatRFC3339Nano(v));
  } else if constexpr (std::is_same_v<T, Number>) {
    return Raw(v.Text().empty() ? std::string_view("0") : std::string_view(v.Text()));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return J(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? ToJSON(*v, opts) : J(nullptr);
  } else if constexpr (IsVector<T>::value) {
    if (v.empty() && !(opts & NonNil)) return J(nullptr);
    J out = J::array();
    for (const auto& e : v) out.push_back(ToJSON(e, 0));
    return out;
  } else if constexpr (IsStringMap<T>::value) {
    if (v.empty() && !(opts & NonNil)) return J(nullptr);
    J out = J::object();
    for (const auto& [k, e] : v) out[k] = ToJSON(e, 0);  // std::map: ascending byte order
    return out;
  } else {
    static_assert(Record<T>, "jsonx: this field type has no JSON form (see record.h)");
    return RecordJSON(v);
  }
}

template <class T>
void Read(ObjectReader& r, std::string_view key, T& field);

class Unmarshaler {
 public:
  explicit Unmarshaler(ObjectReader& r) : r_(r) {}
  template <class T>
  void operator()(std::string_view key, T& field, unsigned = 0) {
    Read(r_, key, field);
  }

 private:
  ObjectReader& r_;
};

template <Record T>
void ReadRecord(ObjectReader& r, T& rec) {
  Unmarshaler u(r);
  Fields(u, rec);
}

void ReadNumber(ObjectReader& r, std::string_view key, Number& out);

template <class T>
void Read(ObjectReader& r, std::string_view key, T& field) {
  if constexpr (std::is_same_v<T, std::string>) {
    (void)r.Str(key, field);
  } else if constexpr (std::is_same_v<T, bool>) {
    (void)r.Bool(key, field);
  } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, int64_t>) {
    (void)r.Int(key, field);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    (void)r.Uint(key, field);
  } else if constexpr (std::is_same_v<T, double>) {
    (void)r.Double(key, field);
  } else if constexpr (std::is_same_v<T, timeutil::Time>) {
    (void)r.Time(key, field);
  } else if constexpr (std::is_same_v<T, Number>) {
    ReadNumber(r, key, field);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    (void)r.Raw(key, field);
  } else if constexpr (IsOptional<T>::value) {
    const nlohmann::json* v = r.Find(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      field.reset();
      return;
    }
    typename T::value_type value{};
    Read(r, key, value);
    field = std::move(value);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    (void)r.Strings(key, field);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    (void)r.StringMap(key, field);
  } else if constexpr (IsRecordList<T>::value) {
    using E = typename T::value_type;
    (void)r.Objects<E>(key, RecordName<E>(), field, [](ObjectReader& c, E& e) { ReadRecord(c, e); });
  } else if constexpr (IsRecordMap<T>::value) {
    using E = typename T::mapped_type;
    (void)r.ObjectMap<E>(key, RecordName<E>(), field, [](ObjectReader& c, E& e) { ReadRecord(c, e); });
  } else {
    static_assert(Record<T>, "jsonx: this field type has no JSON form (see record.h)");
    (void)r.Object(key, RecordName<T>(), [&](ObjectReader& c) { ReadRecord(c, field); });
  }
}

}  // namespace detail

// The record as a JSON value, for building larger outputs.
template <detail::Record T>
nlohmann::ordered_json ToJSON(const T& rec) {
  return detail::RecordJSON(rec);
}

// The record's text: compact, or indented with two spaces.
template <detail::Record T>
errs::Result<std::string> Marshal(const T& rec, const WriteOptions& o = {}) noexcept {
  try {
    return Encode(detail::RecordJSON(rec), o);
  } catch (...) {
    return errs::Error::New("json: cannot marshal " + std::string(detail::RecordName<T>()));
  }
}

// Fills `rec` from a parsed value (from Parse, ParseFirst or ParseKeepNumbers).
template <detail::Record T>
errs::Error Decode(const nlohmann::json& v, T& rec) noexcept {
  try {
    ObjectReader r(v, detail::RecordName<T>());
    if (v.is_object()) detail::ReadRecord(r, rec);
    return r.Err();
  } catch (...) {
    std::string_view name = detail::RecordName<T>();
    return errs::Error::New("json: cannot unmarshal into " + std::string(name.substr(name.rfind('.') + 1)));
  }
}

// json.Unmarshal into the record: one whole value; numbers are read as
// written, so Number and nlohmann::json fields keep them exactly.
template <detail::Record T>
errs::Error Unmarshal(std::string_view text, T& rec) noexcept {
  auto [v, err] = ParseKeepNumbers(text);
  if (err) return err;
  return Decode(v, rec);
}

}  // namespace jsonx

// Decoding objects into records with the rules of Go's json.Unmarshal into
// a struct; the error texts describe values in JSON's own terms.
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/jsonx/record.h"
#include "internal/jsonx/scan.h"

namespace jsonx {
namespace {

using Json = nlohmann::json;
using VT = Json::value_t;

std::string_view unqualified(std::string_view name) {
  // "pkg.Config" becomes "Config"; a name without a dot is kept whole.
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// How a JSON value is named in "cannot unmarshal X into ...".
std::string_view kindName(const Json& v) {
  switch (v.type()) {
    case VT::boolean: return "bool";
    case VT::number_integer:
    case VT::number_unsigned:
    case VT::number_float: return "number";
    case VT::array: return "array";
    case VT::object: return "object";
    case VT::null: return "null";
    case VT::binary:
      // Raw text is named by its first non-space byte.
      if (auto raw = RawText(v)) {
        for (char c : *raw) {
          if (detail::IsSpace(static_cast<unsigned char>(c))) continue;
          switch (c) {
            case '"': return "string";
            case '{': return "object";
            case '[': return "array";
            case 't': case 'f': return "bool";
            case 'n': return "null";
            // A digit or '-' marks number text.
            default: return "number";
          }
        }
      }
      // Raw text that is empty or only whitespace is named "string".
      return "string";
    default: return "string";
  }
}

}  // namespace

// A raw node counts as a number only when its text starts like one.
bool detail::IsNumberValue(const Json& v) { return v.is_number() || (RawText(v) && kindName(v) == "number"); }

// The number as an error quotes it: its text.
std::string detail::NumberText(const Json& v) {
  std::string out;
  switch (v.type()) {
    case VT::number_integer: return std::to_string(v.get<int64_t>());
    case VT::number_unsigned: return std::to_string(v.get<uint64_t>());
    case VT::number_float: detail::AppendFloat(out, v.get<double>()); return out;
    // Raw text is returned as it is stored; any other value gives empty text.
    default: return std::string(RawText(v).value_or(""));
  }
}

namespace {

bool isNumber(const Json& v) { return detail::IsNumberValue(v); }
std::string numberText(const Json& v) { return detail::NumberText(v); }


}  // namespace

ObjectReader::ObjectReader(const Json& value, std::string_view record_name) : record_(unqualified(record_name)) {
  if (value.is_object()) {
    obj_ = &value;
  } else if (!value.is_null()) {
    // Null is accepted silently and leaves obj_ empty, so every read finds nothing. Any other
    // non-object records an error.
    Fail(errs::Error::New("json: cannot unmarshal " + std::string(kindName(value)) + " into " +
                          std::string(unqualified(record_name)) + " (an object)"));
  }
}

// A child built from null or a non-object gets no object, so its fields keep their zero values.
ObjectReader::ObjectReader(const Json* obj, std::string_view record_name, std::string path, ObjectReader* parent)
    : obj_(obj && obj->is_object() ? obj : nullptr),
      record_(unqualified(record_name)),
      path_(std::move(path)),
      parent_(parent) {}

void ObjectReader::Fail(errs::Error err) {
  if (!err) return;
  // Only the first error is kept, and it is passed up so the root's first_ holds the first error
  // anywhere in the tree.
  if (!first_) first_ = err;
  if (parent_) parent_->Fail(err);
}

std::string ObjectReader::field(std::string_view key) const {
  // Nested readers pass their path down, giving dotted names such as "outer.inner.key".
  if (path_.empty()) return std::string(key);
  return path_ + "." + std::string(key);
}

void ObjectReader::TypeError(std::string_view key, const Json& value, std::string_view want) {
  Fail(errs::Error::New("json: cannot unmarshal " + std::string(kindName(value)) + " into field " + record_ + "." +
                        field(key) + " (" + std::string(want) + ")"));
}

void ObjectReader::numberError(std::string_view key, std::string_view number, std::string_view want) {
  Fail(errs::Error::New("json: cannot unmarshal number " + std::string(number) + " into field " + record_ + "." +
                        field(key) + " (" + std::string(want) + ")"));
}

const Json* ObjectReader::find(std::string_view key) const {
  if (!obj_) return nullptr;
  const auto& members = obj_->get_ref<const Json::object_t&>();
  // An exact match wins. Otherwise the first key that matches ignoring case, in the map's key
  // order, is used.
  if (auto it = members.find(key); it != members.end()) return &it->second;
  // Go also takes a key that differs only in case.
  for (const auto& [name, value] : members) {
    if (format::EqualFold(name, key)) return &value;
  }
  return nullptr;
}

const Json* ObjectReader::Get(std::string_view key) const {
  const Json* v = find(key);
  // Null counts as absent, so the output keeps its previous value.
  return v && !v->is_null() ? v : nullptr;
}

void ObjectReader::Str(std::string_view key, std::string& out) {
  const Json* v = Get(key);
  if (!v) return;
  // On a type mismatch, out is left unchanged.
  if (!v->is_string()) return TypeError(key, *v, kWantString);
  out = v->get_ref<const std::string&>();
  return;
}

void ObjectReader::Bool(std::string_view key, bool& out) {
  const Json* v = Get(key);
  if (!v) return;
  if (!v->is_boolean()) return TypeError(key, *v, kWantBool);
  out = v->get<bool>();
  return;
}

namespace {

// The integer value of a number, as Go's strconv.ParseInt/ParseUint would
// read its text: no fraction, no exponent, within range.
template <class T>
bool integerOf(const Json& v, T* out) {
  switch (v.type()) {
    case VT::number_integer: {
      int64_t i = v.get<int64_t>();
      if constexpr (std::is_signed_v<T>) {
        // Narrower targets check their range, so 3000000000 does not fit into int.
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return false;
      } else {
        // A negative value never fits an unsigned target.
        if (i < 0) return false;
      }
      *out = static_cast<T>(i);
      return true;
    }
    case VT::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      *out = static_cast<T>(u);
      return true;
    }
    case VT::binary: {
      auto text = RawText(v).value_or("");
      T n;
      // The whole raw text must parse as T. "1e3" and "1.0" stop early, and values that are too
      // large set ec.
      auto r = std::from_chars(text.data(), text.data() + text.size(), n);
      if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
      *out = n;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// The integer fields differ only in their type's range.
template <class T>
void ObjectReader::readInteger(std::string_view key, T& out, std::string_view want) {
  const Json* v = Get(key);
  if (!v) return;
  if (!isNumber(*v)) return TypeError(key, *v, want);
  T n;
  // A number that is not an integer, or is out of range, gets an error that quotes its text; a
  // non-number gets a type error instead.
  if (!integerOf(*v, &n)) return numberError(key, numberText(*v), want);
  out = n;
  return;
}

void ObjectReader::Int(std::string_view key, int64_t& out, std::string_view want) {
  return readInteger(key, out, want);
}

void ObjectReader::Int(std::string_view key, int& out, std::string_view want) {
  return readInteger(key, out, want);
}

void ObjectReader::Uint(std::string_view key, uint64_t& out, std::string_view want) {
  return readInteger(key, out, want);
}

void ObjectReader::Double(std::string_view key, double& out) {
  const Json* v = Get(key);
  if (!v) return;
  if (!isNumber(*v)) return TypeError(key, *v, kWantNumber);
  if (auto raw = RawText(*v)) {
    // Parse gives a double, or zero for underflow, or keeps text it cannot hold.
    auto [parsed, err] = Parse(*raw);
    if (err || !parsed.is_number()) return numberError(key, *raw, kWantNumber);
    out = parsed.get<double>();
    return;
  }
  out = v->get<double>();
  return;
}

void ObjectReader::Time(std::string_view key, timeutil::Time& out) {
  const Json* v = Get(key);
  if (!v) return;
  if (!v->is_string()) return TypeError(key, *v, kWantTime);
  const auto& text = v->get_ref<const std::string&>();
  auto t = timeutil::ParseRFC3339(text);
  if (!t) {
    return Fail(errs::Error::New("json: field " + record_ + "." + field(key) + ": " + format::Quote(text) +
                                 " is not an RFC 3339 time"));
  }
  out = *t;
  return;
}

void ObjectReader::Strings(std::string_view key, std::vector<std::string>& out) {
  // find is used instead of Get so that an explicit null can clear the list.
  const Json* v = find(key);
  if (!v) return;
  if (v->is_null()) {
    out.clear();
    return;
  }
  if (!v->is_array()) return TypeError(key, *v, "a list of strings");
  out.clear();
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (e.is_string()) {
      out.push_back(e.get_ref<const std::string&>());
      continue;
    }
    // A non-string element keeps its place as an empty string, and the remaining elements are
    // still read.
    out.emplace_back();
    if (!e.is_null()) {
      TypeError(key, e, kWantString);
    }
  }
}

void ObjectReader::StringMap(std::string_view key, std::map<std::string, std::string>& out) {
  const Json* v = find(key);
  if (!v) return;
  if (v->is_null()) {
    out.clear();
    return;
  }
  if (!v->is_object()) return TypeError(key, *v, "an object of strings");
  // Members are merged into the existing map; only an explicit null clears it.
  for (const auto& [name, e] : v->get_ref<const Json::object_t&>()) {
    if (e.is_string()) {
      out[name] = e.get_ref<const std::string&>();
      continue;
    }
    out[name].clear();
    if (!e.is_null()) {
      TypeError(key, e, kWantString);
    }
  }
}

void ObjectReader::Raw(std::string_view key, Json& out) {
  const Json* v = find(key);
  // The value is copied as found, null included; an absent key leaves out untouched.
  if (v) out = *v;
  return;
}

void ObjectReader::Object(std::string_view key, std::string_view record_name,
                                 const std::function<void(ObjectReader&)>& fill) {
  const Json* v = Get(key);
  if (!v) return;
  if (!v->is_object()) return TypeError(key, *v, kWantObject);
  // The child extends the path and reports its errors up to this reader.
  ObjectReader child(v, record_name, field(key), this);
  fill(child);
}

void ObjectReader::entry(std::string_view key, const Json& e, std::string_view record_name,
                                const std::function<void(ObjectReader&)>& each) {
  if (!e.is_object() && !e.is_null()) TypeError(key, e, kWantObject);
  // A null or mistyped entry stays a zero record, as in Go.
  ObjectReader child(&e, record_name, field(key), this);
  each(child);
}

void ObjectReader::forEachObject(std::string_view key, std::string_view record_name,
                                        const std::function<void(size_t)>& begin,
                                        const std::function<void(ObjectReader&)>& each,
                                        const std::function<void()>& on_null) {
  const Json* v = find(key);
  if (!v) return;
  if (v->is_null()) {
    on_null();
    return;
  }
  if (!v->is_array()) return TypeError(key, *v, "a list of objects");
  // begin gets the entry count before any entry is read, which lets the caller size its container.
  begin(v->size());
  for (const auto& e : *v) entry(key, e, record_name, each);
}

void ObjectReader::forEachMember(std::string_view key, std::string_view record_name,
                                        const std::function<void(const std::string&, ObjectReader&)>& each,
                                        const std::function<void()>& on_null) {
  const Json* v = find(key);
  if (!v) return;
  if (v->is_null()) {
    on_null();
    return;
  }
  if (!v->is_object()) return TypeError(key, *v, "an object of objects");
  for (const auto& member : v->get_ref<const Json::object_t&>()) {
    // Each member is read as an entry, and its name is passed to each.
    entry(key, member.second, record_name, [&](ObjectReader& r) { each(member.first, r); });
  }
}

void detail::ReadNumber(ObjectReader& r, std::string_view key, Number& out) {
  const Json* v = r.Get(key);
  if (!v) return;
  if (!isNumber(*v)) {
    r.TypeError(key, *v, kWantNumber);
    return;
  }
  // Stores the number's text form: the raw text, or the printed form of a plain value.
  out = Number::FromText(numberText(*v)).value;
}

errs::Error Unmarshal(std::string_view text, std::string_view record_name,
                      const std::function<void(ObjectReader&)>& fill) noexcept {
  // Parse errors are returned before any reading starts.
  auto [v, err] = Parse(text);
  if (err) return err;
  try {
    ObjectReader r(v, record_name);
    // fill runs only for an object. Null returns no error, and any other type returns the error
    // the constructor recorded.
    if (v.is_object()) fill(r);
    return r.Err();
  } catch (...) {
    return errs::Error::New("json: cannot unmarshal into " + std::string(unqualified(record_name)));
  }
}

}  // namespace jsonx

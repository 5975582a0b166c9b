// JSON reading and writing with the behaviour of Go's encoding/json, over
// nlohmann-json values. Reading, writing and decoding never throw; only
// building values (Raw, SortedObject) can, like any nlohmann-json value.
//
// Writing: Encode gives compact text (one line, no spaces) or two-space
// indented text, never with a final newline. Object members of
// nlohmann::json come out in ascending byte order of their keys; those of
// nlohmann::ordered_json in insertion order, so records are built field by
// field in their declared order and maps go through SortedObject.
// Strings escape '"', '\\', \b \f \n \r \t, other control characters as
// \u00XX, "<" ">" "&" as \u003c \u003e \u0026 when escape_html is set,
// U+2028 and U+2029 always, and every byte of invalid UTF-8 as \ufffd.
// Floats use the shortest text that reads back to the same value, without
// an exponent for 1e-6 <= |x| < 1e21 and otherwise as 1e+21 or 1e-7. NaN and
// infinities cannot be encoded. A binary value that is not a raw node is
// written as a base64 string, as Go writes []byte.
//
// Reading: Parse reads one whole value; ParseFirst only the first value of
// the text. Error texts are Go's ("unexpected end of JSON input",
// "invalid character 'x' after top-level value", ...). Strings keep invalid
// UTF-8 as U+FFFD and a lone surrogate escape as U+FFFD. Integers that fit
// int64 or uint64 become integers, other numbers doubles (-0 too, as Go's
// float64 reading does); a number beyond the range of a double is kept as a
// raw node holding its text, one below it reads as zero. Duplicate
// keys: the last one wins. Nesting deeper than kMaxDepth is an error in
// every reader and in Encode; none of them recurses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/errs/errs.h"
#include "internal/timeutil/timeutil.h"

namespace jsonx {

// Arrays and objects nested deeper than this are refused. Go allows 10000,
// but nlohmann-json copies, compares and converts values recursively, and at
// 10000 levels that overflows a thread's stack (512 KiB on macOS); 1000
// levels stay well inside it and far beyond any real document.
inline constexpr int kMaxDepth = 1000;

// ParseFirst's end-of-input errors (io.EOF and io.ErrUnexpectedEOF).
inline const errs::Error ErrEOF{errs::kSentinel, "EOF"};
inline const errs::Error ErrUnexpectedEOF{errs::kSentinel, "unexpected EOF"};

struct WriteOptions {
  bool indent = false;       // two spaces per level, like MarshalIndent(v, "", "  ")
  bool escape_html = true;   // "<", ">", "&" as \u003c, \u003e, \u0026
};

// The encoded text, or an error (NaN or infinity, invalid raw text, nesting
// beyond kMaxDepth). On error the value is empty, so a caller that writes
// the value followed by "\n" writes an empty line.
errs::Result<std::string> Encode(const nlohmann::ordered_json& v, const WriteOptions& o = {}) noexcept;
errs::Result<std::string> Encode(const nlohmann::json& v, const WriteOptions& o = {}) noexcept;

// JSON text carried through as it came, like Go's json.RawMessage. The
// writer checks it, compacts or indents it together with the rest and
// applies the same string escaping; numbers and escapes inside it stay as
// written. Empty text is written as null (a nil RawMessage); other text
// that is not one valid JSON value makes Encode fail.
// The node is a binary value with a private subtype; it converts to
// nlohmann::json with the subtype kept.
nlohmann::ordered_json Raw(std::string_view json_text);
// The text of a raw node, or nothing for any other value.
std::optional<std::string_view> RawText(const nlohmann::json& v) noexcept;
std::optional<std::string_view> RawText(const nlohmann::ordered_json& v) noexcept;

// The same object with its members in ascending byte order of their keys
// (only this level); any other value unchanged. For maps inside records.
nlohmann::ordered_json SortedObject(nlohmann::ordered_json obj);

// One whole JSON value; white space around it is allowed, anything else
// after it is an error. Like json.Unmarshal into an interface value.
errs::Result<nlohmann::json> Parse(std::string_view text) noexcept;

// The first JSON value of the text; what follows it is not examined. Like
// json.Decoder.Decode: empty or all-space text gives "EOF", text that ends
// inside the value "unexpected EOF". `consumed`, when given, receives the
// number of bytes up to the end of the value.
errs::Result<nlohmann::json> ParseFirst(std::string_view text, size_t* consumed = nullptr) noexcept;

// Like Parse, but every number survives an Encode exactly as written (1.0,
// 1.50, 1e400, 12345678901234567890123, -0), like a Go decoder with
// UseNumber. For rewriting other programs' files. A number whose usual form
// is its text (10, -3, 0.25) is a plain number; any other is held as written
// in a private node. Read, compare and build numbers of such a value only
// through the helpers below, which treat both alike:
//   jsonx::IntValue(v["timeout"]) == 10, jsonx::Equal(a, b),
//   v["ratio"] = jsonx::NumberNode(n).
errs::Result<nlohmann::json> ParseKeepNumbers(std::string_view text) noexcept;

// A number kept exactly as written, like Go's json.Number: a settings file
// rewritten through it keeps 1.50 and 12345678901234567890123 as they were.
// An empty Number is written as 0.
class Number {
 public:
  Number() = default;
  explicit Number(int64_t v);
  // The number when `text` is one valid JSON number, else an error.
  static errs::Result<Number> FromText(std::string_view text);

  const std::string& Text() const { return text_; }
  // The value when it is an integer within int64 written without fraction
  // or exponent, as Go's Number.Int64 reads it.
  std::optional<int64_t> Int() const;
  // The nearest double; nothing when the number is beyond a double's range.
  std::optional<double> Double() const;
  // The same value, however written: 1.50 == 1.5 == 15e-1, 0 == -0.
  bool operator==(const Number& o) const;

 private:
  std::string text_;
};

// Numbers of any parsed value, plain or kept as written.
bool IsNumber(const nlohmann::json& v) noexcept;
// The number as written (or in its usual form for a plain one).
std::optional<Number> AsNumber(const nlohmann::json& v);
// The nearest double; nothing for a non-number or one beyond a double.
std::optional<double> NumberValue(const nlohmann::json& v);
// The value of an integer written without fraction or exponent that fits
// int64 (10, -3); nothing otherwise.
std::optional<int64_t> IntValue(const nlohmann::json& v);
// A value that Encode writes as exactly the number's text.
nlohmann::json NumberNode(const Number& n);
// Deep equality where numbers compare by exact value however written (1.50
// equals 1.5, 10 equals 1e1) and object keys by name.
bool Equal(const nlohmann::json& a, const nlohmann::json& b);

// What a field holds, as ObjectReader's error texts say it.
inline constexpr std::string_view kWantString = "a string";
inline constexpr std::string_view kWantBool = "true or false";
inline constexpr std::string_view kWantInteger = "an integer";
inline constexpr std::string_view kWantNumber = "a number";
inline constexpr std::string_view kWantObject = "an object";
inline constexpr std::string_view kWantTime = "an RFC 3339 time string";

// Decodes one JSON object into a record with Go's rules:
// - a missing key or a JSON null leaves the field untouched (Strings,
//   StringMap and Raw follow Go for null: cleared, cleared, "null");
// - a key matches exactly, or failing that without regard to ASCII case;
// - a value of the wrong type is an error that names the field and what it
//   holds, in JSON's terms:
//   "json: cannot unmarshal number into field Session.gateway_url (a string)",
//   and decoding goes on with the other fields; Err() keeps the first error;
// - integers that are fractional, written with an exponent or out of range
//   are errors ("cannot unmarshal number 1.5 into field ... (an integer)");
// - a top-level value other than an object or null is an error:
//   "json: cannot unmarshal array into Session (an object)".
// `record_name` is the package-qualified record name ("store.Session");
// error texts use the part after the last dot. The reading methods return
// nothing: every error is collected, and Err() gives the first.
//
//   errs::Error decodeSession(const nlohmann::json& v, Session& s) {
//     jsonx::ObjectReader r(v, "store.Session");
//     r.Str("gateway_url", s.gateway_url);
//     r.Time("access_expiry", s.access_expiry);
//     return r.Err();
//   }
//
// The reader keeps a pointer to `value`, which must outlive it.
class ObjectReader {
 public:
  ObjectReader(const nlohmann::json& value, std::string_view record_name);
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  void Str(std::string_view key, std::string& out);
  void Bool(std::string_view key, bool& out);
  // `want` says in error texts what the field holds.
  void Int(std::string_view key, int64_t& out, std::string_view want = kWantInteger);
  void Int(std::string_view key, int& out, std::string_view want = "a 32-bit integer");
  void Uint(std::string_view key, uint64_t& out, std::string_view want = "a non-negative integer");
  void Double(std::string_view key, double& out);
  // RFC 3339 text with an optional fraction, as Go writes time.Time.
  void Time(std::string_view key, timeutil::Time& out);
  // A list of strings; the vector is replaced. JSON null clears it.
  void Strings(std::string_view key, std::vector<std::string>& out);
  // An object of strings; entries are added to the map (Go keeps what a map
  // already holds). JSON null clears it.
  void StringMap(std::string_view key, std::map<std::string, std::string>& out);
  // Any value, copied as it is (JSON null included), like json.RawMessage.
  void Raw(std::string_view key, nlohmann::json& out);

  // A nested record: `fill` reads its fields with a reader whose errors name
  // the nested record and the path ("Outer.inner.x"). Not called when the
  // key is missing or null.
  void Object(std::string_view key, std::string_view record_name,
                     const std::function<void(ObjectReader&)>& fill);
  // A list of records: `out` is replaced by one element per array entry,
  // each filled by `fill`. JSON null clears it.
  template <class T>
  void Objects(std::string_view key, std::string_view record_name, std::vector<T>& out,
                      const std::type_identity_t<std::function<void(ObjectReader&, T&)>>& fill) {
    forEachObject(
        key, record_name, [&](size_t n) { out.clear(); out.reserve(n); },
        [&](ObjectReader& r) { out.emplace_back(); fill(r, out.back()); }, [&] { out.clear(); });
  }
  // A map of records: entries are added to the map, each decoded from a
  // fresh value as Go does. JSON null clears it.
  template <class T>
  void ObjectMap(std::string_view key, std::string_view record_name, std::map<std::string, T>& out,
                        const std::type_identity_t<std::function<void(ObjectReader&, T&)>>& fill) {
    forEachMember(
        key, record_name,
        [&](const std::string& name, ObjectReader& r) { T v{}; fill(r, v); out[name] = std::move(v); },
        [&] { out.clear(); });
  }

  // The value under `key` when it is present and not null, for fields the
  // methods above do not cover; report problems with Fail or TypeError.
  const nlohmann::json* Get(std::string_view key) const;
  // The value under `key` when it is present, JSON null included.
  const nlohmann::json* Find(std::string_view key) const { return find(key); }
  // Records `err` (when it is the first, here and in the enclosing readers).
  void Fail(errs::Error err);
  // Records the wrong-type error for `key`; `want` says what the field
  // holds ("a string", kWantBool, ...).
  void TypeError(std::string_view key, const nlohmann::json& value, std::string_view want);

  // The first error met by this reader and the readers nested in it.
  const errs::Error& Err() const { return first_; }

 private:
  ObjectReader(const nlohmann::json* obj, std::string_view record_name, std::string path,
               ObjectReader* parent);
  // Reads one entry of a list or map of records.
  void entry(std::string_view key, const nlohmann::json& e, std::string_view record_name,
                    const std::function<void(ObjectReader&)>& each);
  void forEachObject(std::string_view key, std::string_view record_name,
                            const std::function<void(size_t)>& begin,
                            const std::function<void(ObjectReader&)>& each,
                            const std::function<void()>& on_null);
  void forEachMember(std::string_view key, std::string_view record_name,
                            const std::function<void(const std::string&, ObjectReader&)>& each,
                            const std::function<void()>& on_null);
  const nlohmann::json* find(std::string_view key) const;
  template <class T>
  void readInteger(std::string_view key, T& out, std::string_view want);
  void numberError(std::string_view key, std::string_view number, std::string_view want);
  std::string field(std::string_view key) const;

  const nlohmann::json* obj_ = nullptr;  // null when there is nothing to read
  std::string record_;                   // unqualified record name for field errors
  std::string path_;                     // field path to this record, "" at the top
  ObjectReader* parent_ = nullptr;
  errs::Error first_;
};

// json.Unmarshal into a record: Parse, then `fill` with an ObjectReader.
// Returns the syntax error or the first field error.
errs::Error Unmarshal(std::string_view text, std::string_view record_name,
                      const std::function<void(ObjectReader&)>& fill) noexcept;

namespace detail {
// The text of a number value as Go would show it: as written for a kept
// number, else the shortest form.
std::string NumberText(const nlohmann::json& v);
bool IsNumberValue(const nlohmann::json& v);
}  // namespace detail

}  // namespace jsonx

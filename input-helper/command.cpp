#include "input-helper/command.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace input {
namespace {

using json = nlohmann::json;

enum class Kind { kString, kNumber, kInt, kBool, kStrings, kNumbers, kInts };

struct Field {
  const char* name;
  Kind kind;
  int64_t lo = 0;
  int64_t hi = 0;
};

constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr int64_t kU16Max = std::numeric_limits<uint16_t>::max();

// Declared order of Command; apply() below uses the same indexes.
constexpr Field kFields[] = {
    {"op", Kind::kString},
    {"x", Kind::kNumber},
    {"y", Kind::kNumber},
    {"toX", Kind::kNumber},
    {"toY", Kind::kNumber},
    {"button", Kind::kString},
    {"count", Kind::kInt, kI64Min, kI64Max},
    {"dx", Kind::kInt, kI32Min, kI32Max},
    {"dy", Kind::kInt, kI32Min, kI32Max},
    {"text", Kind::kString},
    {"key", Kind::kInt, 0, kU16Max},
    {"flags", Kind::kStrings},
    {"denyBundles", Kind::kStrings},
    {"allowApps", Kind::kStrings},
    {"refuseSecure", Kind::kBool},
    {"viewOnlyApps", Kind::kStrings},
    {"clickOnlyApps", Kind::kStrings},
    {"on", Kind::kBool},
    {"generation", Kind::kInt, kI64Min, kI64Max},
    {"app", Kind::kString},
    {"waitSeconds", Kind::kNumber},
    {"query", Kind::kString},
    {"runningOnly", Kind::kBool},
    {"displayId", Kind::kInt, 0, kU32Max},
    {"width", Kind::kInt, kI64Min, kI64Max},
    {"height", Kind::kInt, kI64Min, kI64Max},
    {"maxEdge", Kind::kInt, kI64Min, kI64Max},
    {"excludeBundles", Kind::kStrings},
    {"excludePids", Kind::kInts, kI32Min, kI32Max},
    {"region", Kind::kNumbers},
    {"windowIds", Kind::kInts, 0, kU32Max},
    {"raise", Kind::kString},
    {"windowId", Kind::kInt, 0, kU32Max},
    {"frame", Kind::kNumbers},
    {"stepAside", Kind::kBool},
};
constexpr int kFieldCount = sizeof(kFields) / sizeof(kFields[0]);
static_assert(kFieldCount == 35);

int fieldIndex(std::string_view name) {
  for (int i = 0; i < kFieldCount; i++) {
    if (name == kFields[i].name) return i;
  }
  return -1;
}

enum class State { kAbsent, kSet, kBad };

// The decoded value of one field; which member counts follows its Kind.
struct Slot {
  State state = State::kAbsent;
  bool b = false;
  double d = 0;
  int64_t i = 0;
  std::string s;
  std::vector<std::string> ss;
  std::vector<double> ds;
  std::vector<int64_t> is;
};

bool inRange(__int128 v, const Field& f) { return v >= f.lo && v <= f.hi; }

template <typename T>
std::optional<T> narrow(const Slot& s) {
  if (s.state != State::kSet) return std::nullopt;
  return static_cast<T>(s.i);
}

template <typename T>
std::optional<std::vector<T>> narrowList(const Slot& s) {
  if (s.state != State::kSet) return std::nullopt;
  return std::vector<T>(s.is.begin(), s.is.end());
}

std::optional<double> num(const Slot& s) {
  if (s.state != State::kSet) return std::nullopt;
  return s.d;
}

std::optional<std::string> str(const Slot& s) {
  if (s.state != State::kSet) return std::nullopt;
  return s.s;
}

std::optional<bool> boolean(const Slot& s) {
  if (s.state != State::kSet) return std::nullopt;
  return s.b;
}

std::optional<std::vector<std::string>> strs(const Slot& s) {
  if (s.state != State::kSet) return std::nullopt;
  return s.ss;
}

std::optional<std::vector<double>> nums(const Slot& s) {
  if (s.state != State::kSet) return std::nullopt;
  return s.ds;
}

void apply(Command& c, const Slot* v) {
  c.op = v[0].s;
  c.x = num(v[1]);
  c.y = num(v[2]);
  c.toX = num(v[3]);
  c.toY = num(v[4]);
  c.button = str(v[5]);
  c.count = narrow<int64_t>(v[6]);
  c.dx = narrow<int32_t>(v[7]);
  c.dy = narrow<int32_t>(v[8]);
  c.text = str(v[9]);
  c.key = narrow<uint16_t>(v[10]);
  c.flags = strs(v[11]);
  c.denyBundles = strs(v[12]);
  c.allowApps = strs(v[13]);
  c.refuseSecure = boolean(v[14]);
  c.viewOnlyApps = strs(v[15]);
  c.clickOnlyApps = strs(v[16]);
  c.on = boolean(v[17]);
  c.generation = narrow<int64_t>(v[18]);
  c.app = str(v[19]);
  c.waitSeconds = num(v[20]);
  c.query = str(v[21]);
  c.runningOnly = boolean(v[22]);
  c.displayId = narrow<uint32_t>(v[23]);
  c.width = narrow<int64_t>(v[24]);
  c.height = narrow<int64_t>(v[25]);
  c.maxEdge = narrow<int64_t>(v[26]);
  c.excludeBundles = strs(v[27]);
  c.excludePids = narrowList<int32_t>(v[28]);
  c.region = nums(v[29]);
  c.windowIds = narrowList<uint32_t>(v[30]);
  c.raise = str(v[31]);
  c.windowId = narrow<uint32_t>(v[32]);
  c.frame = nums(v[33]);
  c.stepAside = boolean(v[34]);
}

// A JSON number as the SAX reader hands it over: exactly one of the three.
struct Number {
  enum { kSigned, kUnsigned, kFloat } form;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  const std::string* text = nullptr;
};

std::optional<double> asDouble(const Number& n) {
  switch (n.form) {
    case Number::kSigned:
      return static_cast<double>(n.i);
    case Number::kUnsigned:
      return static_cast<double>(n.u);
    case Number::kFloat:
      // Too large for a double (the reader gives infinity): not holdable.
      if (!std::isfinite(n.d)) return std::nullopt;
      return n.d;
  }
  return std::nullopt;
}

std::optional<int64_t> asInt(const Number& n, const Field& f) {
  switch (n.form) {
    case Number::kSigned:
      if (!inRange(n.i, f)) return std::nullopt;
      return n.i;
    case Number::kUnsigned:
      if (!inRange(static_cast<__int128>(n.u), f)) return std::nullopt;
      return static_cast<int64_t>(n.u);
    case Number::kFloat:
      return WholeNumber(*n.text, f.lo, f.hi);
  }
  return std::nullopt;
}

// Builds the field slots while the JSON text is read, without a document
// tree: values under unknown keys are only counted through, however deep.
class Reader {
 public:
  Slot slots[kFieldCount];

  bool null() { return scalar([](Slot& s, const Field&) {
      s.state = State::kAbsent;
      return true;
    }, [](Slot&, const Field&) { return false; }); }

  bool boolean(bool v) {
    return scalar(
        [v](Slot& s, const Field& f) {
          if (f.kind != Kind::kBool) return false;
          s.b = v;
          s.state = State::kSet;
          return true;
        },
        [](Slot&, const Field&) { return false; });
  }

  bool number_integer(int64_t v) { return number(Number{Number::kSigned, v}); }
  bool number_unsigned(uint64_t v) { return number(Number{Number::kUnsigned, 0, v}); }
  bool number_float(double v, const std::string& text) {
    return number(Number{Number::kFloat, 0, 0, v, &text});
  }

  bool string(std::string& v) {
    return scalar(
        [&v](Slot& s, const Field& f) {
          if (f.kind != Kind::kString) return false;
          s.s = std::move(v);
          s.state = State::kSet;
          return true;
        },
        [&v](Slot& s, const Field& f) {
          if (f.kind != Kind::kStrings) return false;
          s.ss.push_back(std::move(v));
          return true;
        });
  }

  bool binary(json::binary_t&) { return false; }

  bool start_object(size_t) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    container();
    return true;
  }

  bool key(std::string& k) {
    if (depth_ == 1) cur_ = fieldIndex(k);
    return true;
  }

  bool end_object() {
    depth_--;
    if (depth_ == 0) done_ = true;
    return true;
  }

  bool start_array(size_t) {
    if (depth_ == 0) return false;  // the text is not an object
    if (depth_ == 1 && cur_ >= 0 && isList(kFields[cur_].kind)) {
      Slot& s = slots[cur_];
      s.ss.clear();
      s.ds.clear();
      s.is.clear();
      inList_ = true;
      listOk_ = true;
      depth_++;
      return true;
    }
    container();
    return true;
  }

  bool end_array() {
    depth_--;
    if (depth_ == 1 && inList_) {
      slots[cur_].state = listOk_ ? State::kSet : State::kBad;
      inList_ = false;
    }
    return true;
  }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool done() const { return done_; }

 private:
  static bool isList(Kind k) { return k == Kind::kStrings || k == Kind::kNumbers || k == Kind::kInts; }

  // An object or array opens where a scalar or a list element was due.
  void container() {
    if (depth_ == 1 && cur_ >= 0) slots[cur_].state = State::kBad;
    if (depth_ == 2 && inList_) listOk_ = false;
    depth_++;
  }

  // A scalar value: at the top of the object it is a field's value; directly
  // inside a field's list it is an element; anywhere else it is ignored.
  template <typename AsValue, typename AsElement>
  bool scalar(AsValue asValue, AsElement asElement) {
    if (depth_ == 0) return false;  // the text is not an object
    if (depth_ == 1) {
      if (cur_ < 0) return true;
      Slot& s = slots[cur_];
      if (!asValue(s, kFields[cur_])) s.state = State::kBad;
      return true;
    }
    if (depth_ == 2 && inList_) {
      if (!asElement(slots[cur_], kFields[cur_])) listOk_ = false;
    }
    return true;
  }

  bool number(const Number& n) {
    return scalar(
        [&n](Slot& s, const Field& f) {
          if (f.kind == Kind::kNumber) {
            auto d = asDouble(n);
            if (!d) return false;
            s.d = *d;
          } else if (f.kind == Kind::kInt) {
            auto i = asInt(n, f);
            if (!i) return false;
            s.i = *i;
          } else {
            return false;
          }
          s.state = State::kSet;
          return true;
        },
        [&n](Slot& s, const Field& f) {
          if (f.kind == Kind::kNumbers) {
            auto d = asDouble(n);
            if (!d) return false;
            s.ds.push_back(*d);
            return true;
          }
          if (f.kind == Kind::kInts) {
            auto i = asInt(n, f);
            if (!i) return false;
            s.is.push_back(*i);
            return true;
          }
          return false;
        });
  }

  int depth_ = 0;
  int cur_ = -1;
  bool inList_ = false;
  bool listOk_ = true;
  bool done_ = false;
};

}  // namespace

std::optional<int64_t> WholeNumber(std::string_view text, int64_t lo, int64_t hi) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    i++;
  }
  std::string digits;  // integer digits then fraction digits
  long long scale = 0;  // value = digits x 10^scale
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') digits += text[i++];
  if (i < text.size() && text[i] == '.') {
    i++;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      digits += text[i++];
      scale--;
    }
  }
  if (digits.empty()) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    i++;
    bool expNegative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) expNegative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    long long exp = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Saturate: beyond this the answer no longer depends on the value.
      if (exp < 1000000000) exp = exp * 10 + (text[i] - '0');
      i++;
    }
    scale += expNegative ? -exp : exp;
  }
  if (i != text.size()) return std::nullopt;

  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) {
    if (lo > 0 || hi < 0) return std::nullopt;
    return 0;
  }
  digits.erase(0, first);
  while (digits.back() == '0') {
    digits.pop_back();
    scale++;
  }
  if (scale < 0) return std::nullopt;  // a non-zero fraction
  // 19 digits is the most any 64-bit value has.
  if (static_cast<long long>(digits.size()) + scale > 19) return std::nullopt;
  __int128 v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  for (long long k = 0; k < scale; k++) v *= 10;
  if (negative) v = -v;
  if (v < lo || v > hi) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<Command> DecodeCommand(std::string_view line) {
  // A raw NUL byte is never part of JSON text, but the reader takes it for
  // the end of the input and would ignore whatever follows it.
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  Reader r;
  bool ok = false;
  try {
    ok = json::sax_parse(line.begin(), line.end(), &r, json::input_format_t::json, true);
  } catch (...) {
    return std::nullopt;
  }
  if (!ok || !r.done()) return std::nullopt;
  if (r.slots[0].state != State::kSet) return std::nullopt;
  for (const Slot& s : r.slots) {
    if (s.state == State::kBad) return std::nullopt;
  }
  Command c;
  apply(c, r.slots);
  return c;
}

}  // namespace input

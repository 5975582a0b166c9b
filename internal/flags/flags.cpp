/*
 * Implements FlagSet. define records each option's kind, usage, default text and a pointer to its
 * storage in formal_. Parse walks the words, splits each option into name and value, looks the
 * name up and calls set, which converts the text with Go-compatible parsers and writes through the
 * stored pointer. A duplicate definition is only remembered in redefined_, and the next Parse
 * reports it. Usage renders formal_ in map order, which is sorted by name.
 */
#include "internal/flags/flags.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "internal/format/format.h"

namespace flags {
namespace {

// Sentinels whose texts end Go's flag messages. set formats them with %v, so the returned errors
// carry the text but do not wrap the sentinels.
const errs::Error kParseError{errs::kSentinel, "parse error"};
const errs::Error kRangeError{errs::kSentinel, "value out of range"};

// strconv.ParseBool.
bool parseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

// Setting bit 0x20 lowercases ASCII letters and leaves digits unchanged. Callers only compare the
// result against letters.
char lower(char c) { return static_cast<char>(c | 0x20); }

// strconv's rule for "_" as a digit separator with base 0.
bool underscoreOK(std::string_view s) {
  // saw tracks the class of the previous character: '^' for start, '0' for a digit or base prefix,
  // '_' for an underscore and '!' for anything else. An underscore is allowed only right after a
  // digit or a prefix, and the text must not end on one. For example, "1_000" passes, "1_" fails
  // at the end, and "_1" fails because saw is still '^'.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // After a base prefix saw is '0', so an underscore straight after "0x" is accepted. Letters a-f
  // count as digits here only when the prefix is 0x.
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseUint(s, 0, 64) on the text after the sign.
errs::Error parseUint(std::string_view s, uint64_t* out) {
  if (s.empty()) return kParseError;
  // s0 keeps the text with its base prefix, because underscoreOK needs the prefix to judge
  // underscores.
  const std::string_view s0 = s;
  unsigned base = 10;
  // A leading 0 selects the base. 0b, 0o and 0x need at least one more character; otherwise the 0
  // alone means octal. So "08" fails on the digit 8, and "0" becomes octal with no digits left,
  // giving zero.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // cutoff is the smallest n for which n*base overflows. Checking it before multiplying, and
  // checking n1 < n after adding, keeps n within 64 bits. For base 10, cutoff is
  // 1844674407370955162.
  const uint64_t cutoff = max / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    // Underscores are skipped while converting and checked afterwards over the whole text by
    // underscoreOK.
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return kParseError;
    }
    if (d >= base) return kParseError;
    if (n >= cutoff) return kRangeError;
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return kRangeError;
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return kParseError;
  *out = n;
  return {};
}

// strconv.ParseInt(s, 0, 64).
errs::Error parseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return kParseError;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un;
  if (auto err = parseUint(s, &un)) return err;
  // cutoff is 2^63. A positive value must stay below it, while a negative one may equal it, which
  // gives INT64_MIN.
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && un >= cutoff) return kRangeError;
  if (neg && un > cutoff) return kRangeError;
  *out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return {};
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::define(std::string_view name, Kind kind, std::string_view usage, std::string def_text, void* target) {
  // A second definition keeps the first one unchanged and records only the first duplicated name.
  // Every later Parse then fails with "flag redefined".
  if (formal_.count(name) > 0) {
    if (redefined_.empty()) redefined_ = std::string(name);
    return;
  }
  formal_.emplace(std::string(name), Flag{kind, std::string(usage), std::move(def_text), target});
}

void FlagSet::StringVar(std::string& p, std::string_view name, std::string_view def, std::string_view usage) {
  // The target takes the default immediately, before any Parse.
  p = std::string(def);
  define(name, Kind::kString, usage, std::string(def), &p);
}

void FlagSet::BoolVar(bool& p, std::string_view name, bool def, std::string_view usage) {
  p = def;
  define(name, Kind::kBool, usage, def ? "true" : "false", &p);
}

void FlagSet::IntVar(int64_t& p, std::string_view name, int64_t def, std::string_view usage) {
  p = def;
  define(name, Kind::kInt, usage, std::to_string(def), &p);
}

std::string* FlagSet::String(std::string_view name, std::string_view def, std::string_view usage) {
  // emplace_back on a deque never moves existing elements, so pointers returned earlier stay
  // valid.
  std::string& p = strings_.emplace_back();
  StringVar(p, name, def, usage);
  return &p;
}

bool* FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  bool& p = bools_.emplace_back();
  BoolVar(p, name, def, usage);
  return &p;
}

int64_t* FlagSet::Int(std::string_view name, int64_t def, std::string_view usage) {
  int64_t& p = ints_.emplace_back();
  IntVar(p, name, def, usage);
  return &p;
}

bool FlagSet::Seen(std::string_view name) const { return seen_.count(name) > 0; }

// has_value is false only for booleans, where a bare -b means true. Parse always supplies a value
// for string and int options.
errs::Error FlagSet::set(const std::string& name, Flag& f, const std::string& value, bool has_value) {
  switch (f.kind) {
    case Kind::kBool: {
      bool b = true;
      if (has_value && !parseBool(value, &b)) {
        return errs::Errorf("invalid boolean value %q for -%s: %v", value, name, kParseError);
      }
      *static_cast<bool*>(f.target) = b;
      return {};
    }
    case Kind::kString:
      *static_cast<std::string*>(f.target) = value;
      return {};
    case Kind::kInt: {
      int64_t n;
      if (auto err = parseInt(value, &n)) {
        return errs::Errorf("invalid value %q for flag -%s: %v", value, name, err);
      }
      *static_cast<int64_t*>(f.target) = n;
      return {};
    }
  }
  return {};
}

errs::Error FlagSet::Parse(const std::vector<std::string>& args) {
  // A duplicate definition fails Parse before any word is read.
  if (!redefined_.empty()) return errs::Errorf("flag redefined: %s", redefined_);
  // args_ is cleared so a repeated Parse does not keep leftovers from the previous call.
  args_.clear();
  size_t i = 0;
  for (; i < args.size();) {
    const std::string& s = args[i];
    // A word shorter than two characters, or one without a leading dash, ends the options; this
    // covers "" and a lone "-". With interspersed_ set, such a word is kept in args_ and scanning
    // goes on.
    if (s.size() < 2 || s[0] != '-') {
      if (!interspersed_) break;
      args_.push_back(s);
      ++i;
      continue;
    }
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // After one or two dashes are removed, a name starting with '-' or '=' is rejected, for
    // example "---x" or "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return errs::Errorf("bad flag syntax: %s", s);
    ++i;
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = formal_.find(name);
    if (it == formal_.end()) {
      // help and h give ErrHelp only when not defined. A defined option with either name is found
      // by the lookup above.
      if (name == "help" || name == "h") return ErrHelp;
      return errs::Errorf("flag provided but not defined: -%s", name);
    }
    Flag& f = it->second;
    // A non-boolean option takes the next word whatever it is, so "-server -json" sets server to
    // "-json".
    if (f.kind != Kind::kBool && !has_value) {
      if (i >= args.size()) return errs::Errorf("flag needs an argument: -%s", name);
      value = args[i++];
      has_value = true;
    }
    if (auto err = set(name, f, value, has_value)) return err;
    seen_.insert(name);
  }
  // Words after the stopping point are appended after any interspersed words. A "--" terminator
  // has already been skipped by advancing i.
  args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out;
  for (const auto& [name, f] : formal_) {
    std::string line = "  -" + name;
    // A name in back quotes names the value; otherwise its type does.
    std::string usage = f.usage;
    std::string value_name;
    // Only the first pair of back quotes counts. The quotes are removed from the usage text, and
    // the name between them becomes the value name. A boolean without such a name gets no value
    // name.
    size_t open = usage.find('`');
    size_t close = open == std::string::npos ? std::string::npos : usage.find('`', open + 1);
    if (close != std::string::npos) {
      value_name = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + value_name + usage.substr(close + 1);
    } else if (f.kind == Kind::kString) {
      value_name = "string";
    } else if (f.kind == Kind::kInt) {
      value_name = "int";
    }
    if (!value_name.empty()) line += " " + value_name;
    // Four characters means "  -" plus a one-letter name with no value name, such as "  -v". That
    // line keeps its usage on the same line after a tab.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : usage) {
      line += c;
      // Each newline in the usage is followed by the same indent, so continuation lines line up.
      if (c == '\n') line += "    \t";
    }
    // The default is shown unless it is its kind's zero value, compared as text. String defaults
    // are quoted with format::Quote.
    bool zero = f.kind == Kind::kString ? f.def_text.empty() : f.kind == Kind::kBool ? f.def_text == "false"
                                                                                     : f.def_text == "0";
    if (!zero) {
      line += " (default " + (f.kind == Kind::kString ? format::Quote(f.def_text) : f.def_text) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace flags

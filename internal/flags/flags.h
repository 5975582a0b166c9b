// Command-line options with the rules of Go's flag package (not getopt):
// - an option has one or two leading dashes: -name or --name, never bundled
//   single letters ("-server" is the option "server");
// - a value follows as the next word (-name value) or after "="
//   (-name=value, --name=value);
// - a boolean option takes no separate word: -b sets it, -b=false clears
//   it; the texts 1 0 t f T F true false TRUE FALSE True False are read;
// - integers are read like Go's strconv.ParseInt with base 0 (0x1f, 0o17,
//   017, 0b101, 1_000);
// - parsing stops before the first word that is not an option (a lone "-"
//   included) and after "--", which is consumed; with Interspersed() the
//   options are read wherever they stand before "--" and the other words
//   are kept in their order;
// - -h, -help and --help, when not defined, give ErrHelp.
// Parse prints nothing; callers print the error and Usage() and exit 2.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"

namespace flags {

inline const errs::Error ErrHelp{errs::kSentinel, "flag: help requested"};

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;             // handed-out pointers point into it
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines an option and returns where its value lives (set to the default
  // now). The pointers stay valid as long as the FlagSet.
  std::string* String(std::string_view name, std::string_view def, std::string_view usage);
  bool* Bool(std::string_view name, bool def, std::string_view usage);
  int64_t* Int(std::string_view name, int64_t def, std::string_view usage);

  // The same, storing into the caller's variable; two names may share one
  // variable (-j and -json).
  void StringVar(std::string& p, std::string_view name, std::string_view def, std::string_view usage);
  void BoolVar(bool& p, std::string_view name, bool def, std::string_view usage);
  void IntVar(int64_t& p, std::string_view name, int64_t def, std::string_view usage);

  // Reads options after other words too (see above).
  void Interspersed() { interspersed_ = true; }

  // Parses the words after the command name. Errors (Go's texts):
  //   "flag provided but not defined: -x", "flag needs an argument: -name",
  //   "bad flag syntax: ---x", `invalid value "abc" for flag -n: parse error`
  //   (or ": value out of range"), `invalid boolean value "x" for -b: parse error`,
  //   ErrHelp; "flag redefined: x" when a name was defined twice.
  errs::Error Parse(const std::vector<std::string>& args);

  // The words left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the option was given on the command line.
  bool Seen(std::string_view name) const;
  const std::string& Name() const { return name_; }

  // The option list like Go's PrintDefaults, sorted by name:
  //   "  -json\n    \tprint JSON\n  -server string\n    \tserver address (default \"x\")\n"
  // A one-letter boolean keeps its usage on the same line after a tab. A name
  // in back quotes inside the usage replaces the type word ("`URL`").
  std::string Usage() const;

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def_text;  // the default as Go prints it
    void* target;
  };
  void define(std::string_view name, Kind kind, std::string_view usage, std::string def_text, void* target);
  errs::Error set(const std::string& name, Flag& f, const std::string& value, bool has_value);

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::set<std::string, std::less<>> seen_;
  std::vector<std::string> args_;
  std::deque<std::string> strings_;
  std::deque<bool> bools_;
  std::deque<int64_t> ints_;
  std::string redefined_;  // first name defined twice
  bool interspersed_ = false;
};

}  // namespace flags

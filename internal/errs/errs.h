// Errors as values. An empty Error means success. An error made with New or
// declared as a sentinel has an identity of its own; wrapping keeps the
// wrapped errors reachable so that callers can recognise a fixed error
// anywhere inside a chain with Is.
//
// Sentinels, the fixed errors callers test for, are declared at namespace
// scope with kSentinel:
//   inline const errs::Error ErrNotSignedIn{errs::kSentinel, "not signed in; run login"};
// That constructor runs while compiling, so a sentinel is ready before any
// code runs (a static table in another file never sees it empty), and it
// cannot make a local or temporary error.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/format/format.h"

namespace errs {

struct SentinelTag {};
inline constexpr SentinelTag kSentinel{};

class [[nodiscard]] Error {
 public:
  constexpr Error() = default;
  // A sentinel: see above. `text` must be a string literal.
  consteval Error(SentinelTag, const char* text) : origin_(this), sentinel_text_(text) {}

  Error(const Error& o) : node_(o.node_), origin_(o.origin_) {}
  Error(Error&& o) noexcept : node_(std::move(o.node_)), origin_(o.origin_) {}
  Error& operator=(const Error& o) {
    node_ = o.node_;
    origin_ = o.origin_;
    return *this;
  }
  Error& operator=(Error&& o) noexcept {
    node_ = std::move(o.node_);
    origin_ = o.origin_;
    return *this;
  }

  // A new error with its own identity and a fixed text.
  static Error New(std::string text);
  // An error whose text is `text` and which wraps `wrapped` (those that are set).
  static Error Wrapping(std::string text, std::vector<Error> wrapped);
  // An error whose text is `text` and which carries `value` of a type of
  // the caller's (a status code, a protocol error record), found again
  // through any wrapping with As<T>(), as Go's errors.As finds a typed error.
  template <class T>
  static Error WithValue(std::string text, T value, std::vector<Error> wrapped = {});
  // The value carried by the first error of the chain that carries a T
  // (this one, then the wrapped ones depth-first); null when none does. It
  // lives as long as any copy of the error that carries it.
  template <class T>
  const T* As() const {
    return static_cast<const T*>(find(&kTypeTag<T>));
  }

  explicit operator bool() const { return node_ != nullptr || origin_ != nullptr; }
  bool ok() const { return !static_cast<bool>(*this); }

  // The full text; empty for success.
  const std::string& Text() const;

  // Whether this error or any error it wraps, at any depth, is `target`.
  // Never true when either is empty.
  bool Is(const Error& target) const;

  // Identity comparison, not text.
  bool operator==(const Error& o) const { return id() == o.id(); }

 private:
  template <class T>
  static constexpr char kTypeTag = 0;
  struct Node {
    std::string text;
    std::vector<Error> wrapped;
    std::shared_ptr<const void> value;  // WithValue's, tagged by its type
    const void* type = nullptr;
  };
  static Error withNode(std::shared_ptr<const Node> n) {
    Error e;
    e.node_ = std::move(n);
    return e;
  }
  const void* find(const void* type) const;
  const void* id() const {
    return node_ ? static_cast<const void*>(node_.get()) : static_cast<const void*>(origin_);
  }

  std::shared_ptr<const Node> node_;
  const Error* origin_ = nullptr;  // the sentinel this error is a copy of
  // Only in the sentinel itself: its text, and that text as a string once asked for.
  const char* sentinel_text_ = nullptr;
  mutable std::atomic<const std::string*> sentinel_string_{nullptr};
};

template <class T>
Error Error::WithValue(std::string text, T value, std::vector<Error> wrapped) {
  Error base = Wrapping(std::move(text), std::move(wrapped));
  auto n = std::make_shared<Node>(*base.node_);
  n->value = std::make_shared<const T>(std::move(value));
  n->type = &kTypeTag<T>;
  return withNode(std::move(n));
}

namespace detail {
template <class T>
constexpr format::Kind KindOf();
}  // namespace detail

// A format text checked while compiling against Errorf's arguments.
template <class... Args>
using ErrorfFormat = format::Checked<true, detail::KindOf<Args>()...>;

// Go-style formatting as format::Sprintf does, plus %w. Each Error argument
// prints its text; an Error given to %w is wrapped, so Is finds it through
// the result. An empty Error prints "<nil>" for %v (like Go's nil error).
// The verbs are checked against the arguments while compiling.
template <class... Args>
Error Errorf(ErrorfFormat<std::type_identity_t<Args>...> format, const Args&... args);

// Joins the set errors into one whose text is their texts, one per line
// (or separated by `sep`); empty when none is set.
Error Join(const std::vector<Error>& errors, std::string_view sep = "\n");

// Is(err, target) for a free-function reading.
inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// A value or an error. Decompose with structured bindings:
//   auto [session, err] = store::Load(keychain);
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit by design
  Result(Error e) : err(std::move(e)) {}  // NOLINT: implicit by design
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return err.ok(); }
};

// Drops an error or result on purpose. Errors and results cannot be left
// unused silently (the compiler warns); this is the one visible way.
inline void Ignore(const Error&) {}
template <class T>
void Ignore(const Result<T>&) {}

}  // namespace errs

#include "internal/errs/errorf_impl.h"

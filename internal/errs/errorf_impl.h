// Template body of errs::Errorf; included from errs.h.
#pragma once

#include <span>
#include <type_traits>

#include "internal/format/format.h"

namespace errs {
namespace detail {

template <class T>
constexpr format::Kind KindOf() {
  // An Error argument has its own kind so that the verbs can be checked against it while
  // compiling, including %w.
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Error>) {
    return format::Kind::kError;
  } else {
    return format::KindOf<T>();
  }
}

template <class T>
format::Arg ToArg(const T& v) {
  if constexpr (std::is_same_v<T, Error>) {
    // An empty Error becomes Nil, which prints "<nil>" for %v.
    return v ? format::Arg::Error(v.Text()) : format::Arg::Nil();
  } else {
    return format::Arg(v);
  }
}

// The error at each argument's position (empty for other arguments).
template <class T>
void AddError(const T& v, std::vector<Error>& out) {
  // Exactly one entry per argument keeps errors aligned with the argument list, so Format can pick
  // errors[i] at each %w position.
  if constexpr (std::is_same_v<T, Error>) {
    out.push_back(v);
  } else {
    out.emplace_back();
  }
}

Error Format(std::string_view fmt, std::span<const format::Arg> args, const std::vector<Error>& errors);

}  // namespace detail

template <class... Args>
Error Errorf(ErrorfFormat<std::type_identity_t<Args>...> fmt, const Args&... args) {
  // Without arguments, no zero-length array is built.
  if constexpr (sizeof...(Args) == 0) {
    return detail::Format(fmt.text, {}, {});
  } else {
    std::vector<Error> errors;
    errors.reserve(sizeof...(Args));
    (detail::AddError(args, errors), ...);
    const format::Arg list[] = {detail::ToArg(args)...};
    return detail::Format(fmt.text, list, errors);
  }
}

}  // namespace errs

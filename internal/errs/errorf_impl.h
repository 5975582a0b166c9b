// Template body of errs::Errorf; included from errs.h.
#pragma once

#include <type_traits>

#include "internal/format/format.h"

namespace errs {
namespace detail {

template <class T>
format::Arg ToArg(const T& v) {
  if constexpr (std::is_same_v<T, Error>) {
    return format::Arg(v ? v.Text() : std::string("<nil>"));
  } else {
    return format::Arg(v);
  }
}

template <class T>
void CollectWrapped(const T& v, char verb, std::vector<Error>& out) {
  if constexpr (std::is_same_v<T, Error>) {
    if (verb == 'w' && v) out.push_back(v);
  }
}

}  // namespace detail

template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  std::string text = format::SprintfArgs(fmt, std::vector<format::Arg>{detail::ToArg(args)...});
  std::vector<char> verbs = format::Verbs(fmt);
  std::vector<Error> wrapped;
  size_t k = 0;
  ((detail::CollectWrapped(args, k < verbs.size() ? verbs[k] : 0, wrapped), ++k), ...);
  return Error::Wrapping(std::move(text), std::move(wrapped));
}

}  // namespace errs

// A function production code calls through and a test may replace
// (testsupport::Override). A seam is declared `constinit`: its default is a
// plain function pointer and a replacement is only borrowed, by address,
// from the scope that replaces it, so no seam runs code when the program
// starts or ends.
//
//   constinit platform::Seam<std::string()> desktopMode{defaultDesktopMode};
#pragma once

#include <functional>
#include <utility>

namespace platform {

template <class Signature>
class Seam;

template <class R, class... Args>
class Seam<R(Args...)> {
 public:
  using Function = std::function<R(Args...)>;

  // `fallback`: a function, or a lambda that captures nothing. Not
  // explicit, so a struct of seams can be brace-initialised.
  template <class F>
  constexpr Seam(F fallback) noexcept : fallback_(fallback) {}
  Seam(const Seam&) = delete;
  Seam& operator=(const Seam&) = delete;

  R operator()(Args... args) const {
    if (replaced_ != nullptr) return (*replaced_)(std::forward<Args>(args)...);
    return fallback_(std::forward<Args>(args)...);
  }

  // Calls `*with` in place of the default until swapped back (nullptr: the
  // default again); the caller keeps `*with` alive. Returns the one it took
  // the place of.
  const Function* Swap(const Function* with) noexcept { return std::exchange(replaced_, with); }

 private:
  R (*fallback_)(Args...);
  const Function* replaced_ = nullptr;
};

}  // namespace platform

// Replacing a test seam (a global that production code reads, such as
// auth::pollClock.sleep, update::archiveLimit or a platform::Seam function)
// for one scope: the old value comes back at destruction, also when an
// assertion ends the test early.
#pragma once

#include <atomic>
#include <utility>

#include "internal/platform/seam.h"

namespace testsupport {

namespace detail {
template <class T>
struct Held {
  using type = T;
};
template <class T>
struct Held<std::atomic<T>> {
  using type = T;
};
}  // namespace detail

//   testsupport::Override limit(update::archiveLimit, size_t{100});
//   testsupport::Override sleep(auth::pollClock.sleep, [](auto&&...) { return true; });
template <class T>
class Override {
 public:
  using Value = typename detail::Held<T>::type;

  // Keeps the value for now, to be replaced with Set.
  explicit Override(T& seam) : seam_(seam), saved_(static_cast<Value>(seam)) {}
  template <class V>
  Override(T& seam, V&& value) : Override(seam) {
    seam_ = Value(std::forward<V>(value));
  }
  ~Override() { seam_ = std::move(saved_); }
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

  // Replaces the value again; the destructor still brings back the first.
  template <class V>
  void Set(V&& value) {
    seam_ = Value(std::forward<V>(value));
  }

 private:
  T& seam_;
  Value saved_;
};

// A function seam holds the replacement here and points at it.
template <class R, class... Args>
class Override<platform::Seam<R(Args...)>> {
 public:
  using Seam = platform::Seam<R(Args...)>;

  // Keeps the function for now, to be replaced with Set.
  explicit Override(Seam& seam) : seam_(seam), saved_(seam.Swap(nullptr)) { seam_.Swap(saved_); }
  template <class V>
  Override(Seam& seam, V&& value) : Override(seam) {
    Set(std::forward<V>(value));
  }
  ~Override() { seam_.Swap(saved_); }
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

  // Replaces the function again; the destructor still brings back the first.
  template <class V>
  void Set(V&& value) {
    replacement_ = typename Seam::Function(std::forward<V>(value));
    seam_.Swap(&replacement_);
  }

 private:
  Seam& seam_;
  const typename Seam::Function* saved_;
  typename Seam::Function replacement_;
};

template <class T>
Override(T&) -> Override<T>;
template <class T, class V>
Override(T&, V&&) -> Override<T>;

}  // namespace testsupport

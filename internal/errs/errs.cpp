#include "internal/errs/errs.h"

namespace errs {

Error Error::New(std::string text) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(text), {}});
  return e;
}

Error Error::Wrapping(std::string text, std::vector<Error> wrapped) {
  std::vector<Error> kept;
  for (auto& w : wrapped) {
    if (w) kept.push_back(std::move(w));
  }
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(text), std::move(kept)});
  return e;
}

const std::string& Error::Text() const {
  static const std::string empty;
  if (node_) return node_->text;
  if (!origin_) return empty;
  // A sentinel's text becomes a string on first use; racing threads agree on
  // one and the loser's copy is dropped. It lives as long as the program.
  const std::string* s = origin_->sentinel_string_.load(std::memory_order_acquire);
  if (s) return *s;
  auto* made = new std::string(origin_->sentinel_text_);
  if (origin_->sentinel_string_.compare_exchange_strong(s, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *s;
}

bool Error::Is(const Error& target) const {
  if (!*this || !target) return false;
  // Iterative walk: chains built from outside input must not recurse deeply.
  std::vector<const Error*> todo{this};
  while (!todo.empty()) {
    const Error* e = todo.back();
    todo.pop_back();
    if (e->id() == target.id()) return true;
    if (e->node_) {
      for (const auto& w : e->node_->wrapped) todo.push_back(&w);
    }
  }
  return false;
}

const void* Error::find(const void* type) const {
  if (!*this) return nullptr;
  std::vector<const Error*> todo{this};
  while (!todo.empty()) {
    const Error* e = todo.back();
    todo.pop_back();
    if (!e->node_) continue;
    if (e->node_->type == type) return e->node_->value.get();
    // Reversed, so the first wrapped error is looked at first.
    for (auto it = e->node_->wrapped.rbegin(); it != e->node_->wrapped.rend(); ++it) todo.push_back(&*it);
  }
  return nullptr;
}

Error detail::Format(std::string_view fmt, std::span<const format::Arg> args, const std::vector<Error>& errors) {
  std::vector<size_t> at;
  std::string text = format::SprintfArgs(fmt, args, &at);
  std::vector<Error> wrapped;
  wrapped.reserve(at.size());
  for (size_t i : at) wrapped.push_back(errors[i]);
  return Error::Wrapping(std::move(text), std::move(wrapped));
}

Error Join(const std::vector<Error>& errors, std::string_view sep) {
  std::string text;
  std::vector<Error> kept;
  for (const auto& e : errors) {
    if (!e) continue;
    if (!kept.empty()) text += sep;
    text += e.Text();
    kept.push_back(e);
  }
  if (kept.empty()) return Error();
  return Error::Wrapping(std::move(text), std::move(kept));
}

}  // namespace errs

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
  return node_ ? node_->text : empty;
}

bool Error::Is(const Error& target) const {
  if (!node_ || !target.node_) return node_ == target.node_;
  // Iterative walk: chains built from outside input must not recurse deeply.
  std::vector<const Node*> todo{node_.get()};
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    if (n == target.node_.get()) return true;
    for (const auto& w : n->wrapped) todo.push_back(w.node_.get());
  }
  return false;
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

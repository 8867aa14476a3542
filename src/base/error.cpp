// error.cpp: errors as values.
#include "base/error.h"

#include <cstring>

namespace vantoric::base {

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Wrap(std::string text, Error inner) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->inner = std::move(inner.node_);
  return Error(std::move(n));
}

std::string Error::Text() const { return node_ ? node_->text : std::string(); }

bool Error::Is(const Error& target) const {
  // An empty target means success, so it matches only an empty error.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->inner.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error Error::Unwrap() const { return node_ ? Error(node_->inner) : Error(); }

Error SysError(std::string_view op, int errnum) {
  std::string text(op);
  text += ": ";
  text += std::strerror(errnum);
  return Error::New(std::move(text));
}

}  // namespace vantoric::base

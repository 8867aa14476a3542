// error.h: errors as values. An empty Error means success; otherwise it holds a lower-case
// message and, when it wraps another error, that error too, so callers can test for a
// distinguished error anywhere in the chain.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vantoric::base {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A plain error. Copies share identity, so a sentinel declared once is found by Is
  // wherever it is wrapped.
  static Error New(std::string text);
  // A typed error: its text is kind.text(); As<Kind>() finds it in any chain.
  template <class Kind>
  static Error Of(Kind kind);
  // text, wrapping inner (Errorf's %w builds these).
  static Error Wrap(std::string text, Error inner);

  explicit operator bool() const { return node_ != nullptr; }
  // The whole message ("outer: inner" when wrapped); empty for success.
  std::string Text() const;
  // True when target is this error or one it wraps.
  bool Is(const Error& target) const;
  // The first Kind in the chain, or null.
  template <class Kind>
  const Kind* As() const;
  // The wrapped error, or an empty one.
  Error Unwrap() const;

 private:
  struct Node {
    virtual ~Node() = default;
    std::string text;
    std::shared_ptr<const Node> inner;
  };
  template <class Kind>
  struct KindNode : Node {
    Kind kind;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

template <class Kind>
Error Error::Of(Kind kind) {
  auto n = std::make_shared<KindNode<Kind>>();
  n->text = kind.text();
  n->kind = std::move(kind);
  return Error(std::move(n));
}

template <class Kind>
const Kind* Error::As() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->inner.get()) {
    if (auto* k = dynamic_cast<const KindNode<Kind>*>(n)) return &k->kind;
  }
  return nullptr;
}

// A value and its error, for functions that give both; unpacks with structured bindings.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

// The error of a failed system call: "<op>: <strerror>". The one place an errno becomes text.
Error SysError(std::string_view op, int errnum);

}  // namespace vantoric::base

#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavel::core {

// An error value in the manner of Go's `error`: empty means success. Sentinels are
// named constants compared by identity, so an error "is" a sentinel when it, or anything
// it wraps or joins, is that very value, whatever the messages say.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new, distinct error value. Sentinels are made once with New and kept.
  static Error New(std::string message);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The message; empty for success.
  const std::string& Message() const;

  // Identity, not message equality.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  struct Node {
    virtual ~Node() = default;
    std::string message;
    std::vector<Error> causes;
  };

  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const Node* node() const { return node_.get(); }

 private:
  std::shared_ptr<const Node> node_;
};

// An error with its own message that keeps `cause` reachable for Is and As. A success
// cause gives a success result.
Error Wrap(const Error& cause, std::string message);

// Shorthand for the common "prefix: cause" form, e.g. WrapPrefix("serve http: ", err).
Error WrapPrefix(std::string_view prefix, const Error& cause);

// An error that is both `a` and `b`; its message is theirs joined by a line feed. Either
// side may be success, in which case the other is returned.
Error Join(const Error& a, const Error& b);

// True when `err`, or anything it wraps or joins, is `target`.
bool Is(const Error& err, const Error& target);

// A typed error carries a value of type T (e.g. an HTTP status) next to its message.
template <class T>
struct TypedNode : Error::Node {
  T value;
};

template <class T>
Error MakeTyped(T value, std::string message, Error cause = {}) {
  auto node = std::make_shared<TypedNode<T>>();
  node->value = std::move(value);
  node->message = std::move(message);
  if (cause) node->causes.push_back(std::move(cause));
  return Error(std::move(node));
}

// The first value of type T found in `err` or the errors it wraps or joins, or nullptr.
// The pointer lives as long as `err` does.
template <class T>
const T* As(const Error& err) {
  const Error::Node* node = err.node();
  if (node == nullptr) return nullptr;
  if (const auto* typed = dynamic_cast<const TypedNode<T>*>(node)) return &typed->value;
  for (const Error& cause : node->causes) {
    if (const T* found = As<T>(cause)) return found;
  }
  return nullptr;
}

}  // namespace kavel::core

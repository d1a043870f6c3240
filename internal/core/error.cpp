/*
 * Builds errors as shared nodes that link to their causes, and finds a sentinel by walking those
 * links and comparing identity. Wrapping and joining put a new node on top and leave the existing
 * ones unchanged. Success is the null node and passes through without a new one being made.
 */
#include "internal/core/error.h"

namespace kavel::core {

namespace {
// Message returns a reference, so success needs a string that outlives the call.
const std::string kEmpty;
}

Error Error::New(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  return Error(std::move(node));
}

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }

Error Wrap(const Error& cause, std::string message) {
  if (cause.ok()) return {};
  auto node = std::make_shared<Error::Node>();
  node->message = std::move(message);
  node->causes.push_back(cause);
  return Error(std::move(node));
}

Error WrapPrefix(std::string_view prefix, const Error& cause) {
  if (cause.ok()) return {};
  return Wrap(cause, std::string(prefix) + cause.Message());
}

Error Join(const Error& a, const Error& b) {
  if (a.ok()) return b;
  if (b.ok()) return a;
  auto node = std::make_shared<Error::Node>();
  node->message = a.Message() + "\n" + b.Message();
  node->causes = {a, b};
  return Error(std::move(node));
}

bool Is(const Error& err, const Error& target) {
  // Success has no causes to search, so it matches only a success target.
  if (err.ok()) return target.ok();
  if (err == target) return true;
  for (const Error& cause : err.node()->causes) {
    if (Is(cause, target)) return true;
  }
  return false;
}

}  // namespace kavel::core

/*
 * Each Error points at a shared node holding its text, causes and payload; wrapping makes a new
 * node whose causes list keeps the old ones reachable. Is matches node identity over a depth-first
 * walk, so only copies of one sentinel match, never equal texts.
 */
#include "base/error.h"

namespace orvinta::base {

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
}

Error Error::Wrap(std::string message, Error cause) {
  Error e(std::move(message));
  e.node_->causes.push_back(std::move(cause));
  return e;
}

Error Error::Wrap(std::string message, std::vector<Error> causes) {
  Error e(std::move(message));
  e.node_->causes = std::move(causes);
  return e;
}

bool Error::Is(const Error& target) const noexcept {
  const Node* want = target.node_.get();
  return Walk([want](const Node& n) { return &n == want; });
}

Error WithPrefix(std::string_view prefix, Error cause) {
  std::string text;
  text.reserve(prefix.size() + cause.Message().size());
  text.append(prefix);
  text.append(cause.Message());
  return Error::Wrap(std::move(text), std::move(cause));
}

Error Join(std::vector<Error> errors) {
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    // Line feeds go only between messages, so there is none at the end.
    if (i > 0) text.push_back('\n');
    text.append(errors[i].Message());
  }
  return Error::Wrap(std::move(text), std::move(errors));
}

}  // namespace orvinta::base

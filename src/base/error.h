#pragma once

// Error values shared by every package.
//
// An Error is an immutable, cheaply copyable message with zero or more wrapped
// causes. Wrapping keeps a cause reachable, so a caller can test for a fixed
// sentinel anywhere in the chain (Is) or recover a typed payload (As), while the
// message text is composed once, when the error is made.

#include <any>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvinta::base {

class [[nodiscard]] Error {
 public:
  // A plain error with the given text and no cause.
  explicit Error(std::string message);

  // A sentinel: an error whose identity callers test with Is. Define each one
  // once, as a function-local static or namespace-scope constant, and hand out
  // copies; copies share the identity.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  // An error with the given full text that wraps one cause, which stays
  // reachable through Is and As. The text usually embeds cause.Message().
  static Error Wrap(std::string message, Error cause);
  // The same with several causes, searched in order.
  static Error Wrap(std::string message, std::vector<Error> causes);

  // An error carrying a typed payload that As<T> recovers, optionally wrapping
  // causes.
  template <class T>
  static Error WithPayload(std::string message, T payload, std::vector<Error> causes = {}) {
    Error e(std::move(message));
    e.node_->payload = std::move(payload);
    e.node_->causes = std::move(causes);
    return e;
  }

  // The whole text of the error, causes included where the maker embedded them.
  const std::string& Message() const noexcept { return node_->message; }
  // The directly wrapped causes, in order.
  const std::vector<Error>& Causes() const noexcept { return node_->causes; }

  // True when this error or any error in its chain (depth first, causes in
  // order) has the identity of target.
  bool Is(const Error& target) const noexcept;

  // The payload of type T of the first error in the chain that carries one,
  // or nullptr. The pointer lives as long as this error or a copy of it.
  template <class T>
  const T* As() const noexcept {
    const T* found = nullptr;
    Walk([&found](const Node& n) {
      found = std::any_cast<T>(&n.payload);
      return found != nullptr;
    });
    return found;
  }

  // True when both refer to the same error value (not merely equal texts).
  bool SameAs(const Error& other) const noexcept { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::any payload;
  };

  // Visits the chain depth first until visit returns true; true when it did.
  template <class F>
  bool Walk(F&& visit) const noexcept {
    return WalkNode(*node_, visit);
  }
  template <class F>
  static bool WalkNode(const Node& n, F& visit) noexcept {
    if (visit(n)) return true;
    for (const Error& c : n.causes) {
      if (WalkNode(*c.node_, visit)) return true;
    }
    return false;
  }

  std::shared_ptr<Node> node_;
};

// The text prefix + cause.Message(), wrapping cause: the "prefix: %w" form.
Error WithPrefix(std::string_view prefix, Error cause);

// Several errors as one: their messages joined by line feeds, each reachable.
// An empty list gives an error with an empty message; callers check first.
Error Join(std::vector<Error> errors);

// A result or the error that stopped it. Discarding one drops an error
// unseen, so the compiler warns; `(void)` says a caller means it.
template <class T = void>
class [[nodiscard]] Expected : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Expected() = default;
  // The results of and_then, transform and or_else are plain std::expected.
  Expected(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT
};

inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Unexpected(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace orvinta::base

#define ORVINTA_CONCAT_INNER(a, b) a##b
#define ORVINTA_CONCAT(a, b) ORVINTA_CONCAT_INNER(a, b)

// Returns the error of an Expected expression from the enclosing function.
#define ORVINTA_RETURN_IF_ERROR(expr)                                                       \
  do {                                                                                      \
    auto&& ORVINTA_CONCAT(orvinta_status_, __LINE__) = (expr);                              \
    if (!ORVINTA_CONCAT(orvinta_status_, __LINE__))                                         \
      return std::unexpected(std::move(ORVINTA_CONCAT(orvinta_status_, __LINE__)).error()); \
  } while (false)

// Declares or assigns lhs from an Expected expression, returning its error from
// the enclosing function.
#define ORVINTA_ASSIGN_OR_RETURN(lhs, expr) \
  ORVINTA_ASSIGN_OR_RETURN_IMPL(ORVINTA_CONCAT(orvinta_value_, __LINE__), lhs, expr)
#define ORVINTA_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)       \
  auto&& tmp = (expr);                                      \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)

#include "base/bytes.h"

#include <utility>

namespace orvinta::base {

namespace {

// The string and the view of it in one allocation; the view is what the
// shared pointer shows.
struct ownedString {
  std::string text;
  std::string_view view;
};

// An owner and a view of bytes it keeps alive.
struct viewedBytes {
  std::shared_ptr<const void> owner;
  std::string_view view;
};

}  // namespace

SharedBytes ShareView(std::shared_ptr<const void> owner, std::string_view bytes) {
  auto held = std::make_shared<viewedBytes>(viewedBytes{std::move(owner), bytes});
  return SharedBytes(held, &held->view);
}

SharedBytes ShareString(std::string s) {
  auto owner = std::make_shared<ownedString>();
  owner->text = std::move(s);
  owner->view = owner->text;
  return SharedBytes(owner, &owner->view);
}

}  // namespace orvinta::base

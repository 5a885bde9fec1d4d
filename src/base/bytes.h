#pragma once

// Immutable bytes shared by reference.
//
// A SharedBytes points at a view of bytes and owns whatever holds them: a
// string handed over with ShareString, or a file mapped read-only
// (MapRegularFile, file.h). The view stays valid while any copy of the
// pointer lives, so that readers can keep views into the bytes (text cells
// into an input) without knowing where the bytes live.

#include <memory>
#include <string>
#include <string_view>

namespace orvinta::base {

using SharedBytes = std::shared_ptr<const std::string_view>;

// The bytes of s, which the result owns; s's buffer is taken over, not
// copied.
SharedBytes ShareString(std::string s);

// The bytes that owner keeps alive (a string it holds, say), viewed as they
// are: the result holds owner.
SharedBytes ShareView(std::shared_ptr<const void> owner, std::string_view bytes);

}  // namespace orvinta::base

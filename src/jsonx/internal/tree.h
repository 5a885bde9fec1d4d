#pragma once

// Package-internal access to the tree storage of Value.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "jsonx/token.h"
#include "jsonx/value.h"

namespace orvinta::jsonx::internal {

struct TreeAccess {
  // The storage of v, or null for a default null.
  static const Storage* storage(const Value& v) noexcept { return v.s_.get(); }
  static uint64_t index(const Value& v) noexcept { return v.i_; }
  static Value make(std::shared_ptr<const Storage> s, uint64_t i) noexcept {
    return Value(std::move(s), i);
  }
};

// Reads the value that begins with first (a token already taken from tz, not
// a closing or end token) into a new tree, consuming the rest of its tokens.
// With copyTexts every text is copied into the tree's arena; otherwise texts
// that need no decoding stay views into tz's input, which owned (when given)
// keeps alive, or else the caller. wholeInput: the value is most of the
// input, so its node vector is sized from the input length up front. Errors
// are plain descriptions.
base::Expected<Value> ReadTree(Tokenizer& tz, const Token& first, bool copyTexts,
                               std::shared_ptr<const std::string> owned, bool wholeInput = false);

// Consumes the rest of the value that begins with first.
base::Expected<void> SkipValue(Tokenizer& tz, const Token& first);

// The token as "unexpected trailing value %v after the root value" shows it:
// "{" or "[", a number as written, a string without quotes, true, false,
// "<nil>" for null.
std::string TrailingText(const Token& t);

}  // namespace orvinta::jsonx::internal

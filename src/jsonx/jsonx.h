#pragma once

// The strict JSON reader, the lenient reader and the writer of declared
// types. Record types declare their members once (fields.h); free-form
// values are jsonx::Value (value.h); the token reader and the writer stand
// on their own (token.h, writer.h).
//
//   Page page;
//   if (auto ok = jsonx::Unmarshal(reply, page); !ok) {
//     return base::Unexpected(base::WithPrefix("plan: ", ok.error()));
//   }
//   ORVINTA_ASSIGN_OR_RETURN(std::string text, jsonx::MarshalIndent(artifact));

#include <string>
#include <string_view>

#include "base/error.h"
#include "jsonx/fields.h"
#include "jsonx/internal/typeinfo.h"
#include "jsonx/token.h"
#include "jsonx/value.h"
#include "jsonx/writer.h"

namespace orvinta::jsonx {

// Decodes data strictly into target. In order, the first failure wins:
//  1. the whole input, every value after the root included, is scanned for
//     syntax errors ("invalid JSON: " + the tokenizer's description), an
//     object or array left open ("invalid JSON: unbalanced document") and a
//     key repeated within one object, compared after decoding
//     ("invalid JSON: duplicate key %q at %s", the key quoted, its path);
//  2. blank input gives "invalid JSON: EOF"; the first value is decoded into
//     target: a key the record does not declare gives
//     "invalid JSON: json: unknown field %q at %s (allowed keys here: %s)"
//     (the key quoted, its path from "$", the record's keys in declaration
//     order joined by ", "; a record without declared members gives the
//     message without location), a value of the wrong JSON kind gives
//     "invalid JSON: json: cannot unmarshal <kind> into <place> of type
//     <type> at <path>", whichever comes first in the document;
//  3. a second value gives
//     "invalid JSON: unexpected trailing value %v after the root value".
// The document null, and null at any member, leaves the target (the member)
// untouched, except that an optional becomes absent and a Value null. Lists
// are cleared before their elements are appended; maps and records keep
// what the document does not mention. On failure target may be partly
// filled. Free-form numbers keep their literal; numeric members are parsed.
template <class T>
base::Expected<void> Unmarshal(std::string_view data, T& target) {
  return internal::Unmarshal(data, internal::TypeOf<T>(), &target);
}

// Decodes the first value of data into target leniently: keys that the
// record does not declare are skipped, repeated keys are allowed (the last
// one wins), keys match as in Unmarshal, and nothing after the first value
// is read. Syntax errors inside the first value, blank input and values of
// the wrong kind fail with the messages of Unmarshal.
template <class T>
base::Expected<void> UnmarshalLenient(std::string_view data, T& target) {
  return internal::UnmarshalLenient(data, internal::TypeOf<T>(), &target);
}

// Writes value as one JSON value into w (records by their field tables).
template <class T>
void Encode(Writer& w, const T& value) {
  internal::Encode(w, internal::TypeOf<T>(), &value);
}

// The JSON text of value: compact unless options say otherwise. Fails with
// the writer's error ("json: unsupported value: NaN", ...).
template <class T>
base::Expected<std::string> Marshal(const T& value, WriteOptions options = {}) {
  Writer w(options);
  Encode(w, value);
  return std::move(w).Finish();
}

// The indented text of value: two spaces per level.
template <class T>
base::Expected<std::string> MarshalIndent(const T& value) {
  return Marshal(value, WriteOptions{.layout = Layout::kIndent});
}

}  // namespace orvinta::jsonx

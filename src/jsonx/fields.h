#pragma once

// How a record type declares its JSON form.
//
// A record lists its members once, in order, with their keys; the same table
// serves the strict reader (Unmarshal), the lenient reader
// (UnmarshalLenient) and the writer (Marshal, Encode):
//
//   struct Section {
//     std::string Heading;
//     std::string Text;
//     std::optional<std::string> Dataset;
//     jsonx::Value Chart;                  // free-form: any JSON, numbers exact
//     std::vector<Statement> Statements;
//     int64_t Weight = 0;
//     std::string Scratch;                 // not declared: not part of the document
//   };
//   constexpr auto JSONFields(jsonx::Tag<Section>) {
//     return jsonx::Fields(
//         jsonx::Field("heading", &Section::Heading),
//         jsonx::Field("text", &Section::Text, jsonx::kOmitEmpty),
//         jsonx::Field("dataset", &Section::Dataset, jsonx::kOmitEmpty),
//         jsonx::Field("chart", &Section::Chart),
//         jsonx::Field("statements", &Section::Statements),
//         jsonx::Field("weight", &Section::Weight, jsonx::kOmitEmpty));
//   }
//
// The function sits beside the type, in its namespace (it is found through
// the Tag argument); a static member function `static constexpr auto
// JSONFields()` inside the type works as well.
//
// Member types: std::string, bool, any integer type (a JSON number without
// fraction or exponent, range-checked), double (a JSON number parsed;
// beyond the double range is an error), std::optional<T> (absent or null is
// nullopt; written as null unless omitted), std::vector<T> (not
// std::vector<bool>), std::map<std::string, T> and std::unordered_map (any
// keys; written in ascending byte order of the keys), jsonx::Value
// (free-form), jsonx::RawJSON (the exact text of the value), other declared
// records, and types with their own conversion (below).
//
// Keys: a member is matched by its key byte for byte, failing that without
// regard to letter case (base::EqualFold), the first declared member in each
// pass winning. Embedded records contribute their members at their place
// (jsonx::Embed for a member, jsonx::EmbedBase<Base>() for a base class); a
// key that appears twice in the flattened list is served by the one embedded
// least deep, the first of equals.
//
// Writing: members in declaration order; kOmitEmpty leaves a member out when
// it is empty: an empty text, false, zero, an empty list or map, an absent
// optional, a null Value, an empty RawJSON. Records are never empty.
// kNullWhenEmpty writes such an empty member as null instead, except an
// empty jsonx::List that the document gave as [].
//
// A type with its own JSON form declares, beside it:
//   base::Expected<void> JSONDecode(jsonx::Tag<T>, const jsonx::Value& v, T& out);
//   void JSONEncode(jsonx::Writer& w, const T& v);  // writes exactly one value
//   bool JSONIsEmpty(const T& v);                   // optional, for kOmitEmpty
// JSONDecode receives the whole value at that place (null included); its
// error text is put into the reader's message with the place where it
// happened.
//
// A type whose values can be large may also declare a reader that takes the
// value straight from the tokens, without the tree:
//   bool JSONDecodeTokens(jsonx::Tag<T>, jsonx::Tokenizer& tz,
//                         const jsonx::Token& first, T& out);
// It reads the value that begins with first and returns true once it has
// consumed exactly that value, with out as JSONDecode would leave it. It
// returns false for anything it does not take on (a value it would refuse
// included), having consumed any number of tokens and left out in any state:
// the reader then goes back to first and hands the value to JSONDecode, so
// results and messages are those of JSONDecode alone.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace orvinta::jsonx {

template <class T>
struct Tag {
  using type = T;
};

enum FieldOptions : uint32_t {
  kNoOptions = 0,
  kOmitEmpty = 1,
  // Written as null when empty (a list that was never set reads as absent).
  kNullWhenEmpty = 2,
};

// A record member with its JSON key.
template <class C, class M>
struct FieldDecl {
  M C::*member;
  std::string_view key;
  uint32_t options;
};

template <class C, class M>
constexpr FieldDecl<C, M> Field(std::string_view key, M C::*member, uint32_t options = kNoOptions) {
  return FieldDecl<C, M>{member, key, options};
}

// A list that keeps apart a document's empty list from one the document left
// out or gave as null: the reader marks it given when it reads an array, and
// with kNullWhenEmpty an empty list is written as [] when given and as null
// when not. A list built in code is given once it has an element.
template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() = default;
  List(std::vector<T> v) : std::vector<T>(std::move(v)) {}

  bool Given() const noexcept { return given_ || !this->empty(); }
  void MarkGiven() noexcept { given_ = true; }

  friend bool operator==(const List& a, const List& b) {
    return a.Given() == b.Given() &&
           static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b);
  }

 private:
  bool given_ = false;
};

// A member record whose own members are flattened into the parent.
template <class C, class M>
struct EmbedDecl {
  M C::*member;
};

template <class C, class M>
constexpr EmbedDecl<C, M> Embed(M C::*member) {
  return EmbedDecl<C, M>{member};
}

// A base class whose declared members are flattened into the derived record.
template <class B>
struct EmbedBaseDecl {};

template <class B>
constexpr EmbedBaseDecl<B> EmbedBase() {
  return {};
}

template <class... D>
constexpr std::tuple<D...> Fields(D... decls) {
  return std::tuple<D...>(decls...);
}

// A member kept as the exact text of its JSON value, whitespace and all, as
// it stood in the document. Written again in the writer's layout; an empty
// text is written as null.
struct RawJSON {
  std::string text;
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

}  // namespace orvinta::jsonx

/*
 * Turns C++ types into TypeInfo descriptions for the type-erased engines declared at the end.
 * makeInfo<T> picks a TypeClass through compile-time tests and fills in function pointers that
 * cast void* back to T, and TypeOf<T> builds the result once in a function-local static. Element
 * and member types are stored as TypeRef pointers to TypeOf instantiations and are looked up only
 * when an engine calls them. A record's members, including those of embedded members and bases,
 * become one flat FieldInfo list; each entry carries FieldStep hops from the outer record to the
 * member's storage, and ResolveFieldConflicts trims repeated keys after flattening.
 */
#pragma once

// Type descriptions behind the declared-record readers and writers.
//
// Each C++ type that takes part in decoding or encoding gets one TypeInfo,
// built on first use and then shared read-only. The decoder and encoder are
// compiled once against these descriptions and walk documents and values
// with explicit stacks; the templates here only fill in the descriptions.
// References between descriptions are getter functions, so recursive types
// (a record holding a list of itself) need no special care.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "jsonx/fields.h"
#include "jsonx/token.h"
#include "jsonx/value.h"

namespace orvinta::jsonx {

class Writer;

namespace internal {

// makeInfo sets exactly one class per type; the grouped comments in TypeInfo say which fields each
// class fills, and kValue is also the default.
enum class TypeClass : uint8_t {
  kString,
  kBool,
  kSigned,
  kUnsigned,
  kFloat,
  kRecord,
  kList,
  kMap,
  kOptional,
  kValue,
  kRaw,
  kCustom,
};

struct TypeInfo;
using TypeRef = const TypeInfo& (*)();

// One step from a record to a member or embedded part of it.
struct FieldStep {
  // decl is the FieldDecl or EmbedDecl from which addr reads the member pointer, or null for a
  // base step.
  void* (*addr)(void* obj, const void* decl);
  const void* decl;
};

struct FieldInfo {
  std::string_view key;
  TypeRef type;
  uint32_t options = 0;
  uint32_t depth = 0;  // 0 for the record's own members, 1 and up for embedded ones
  // Address applies the steps in order; an embedded field's path starts with the step into the
  // member or base that embeds it.
  std::vector<FieldStep> path;

  // Example: if Outer embeds Inner m and Inner declares id, the path is [Outer to m, Inner to id],
  // so &outer becomes &outer.m and then &outer.m.id.
  void* Address(void* record) const {
    for (const FieldStep& s : path) record = s.addr(record, s.decl);
    return record;
  }
  // The const overload reuses the same steps through a cast and returns const void*, so callers
  // still get read-only access.
  const void* Address(const void* record) const { return Address(const_cast<void*>(record)); }
};

struct TypeInfo {
  TypeClass cls = TypeClass::kValue;
  std::string name;  // for messages: "string", "integer", "Section", ...

  // kSigned, kUnsigned
  int64_t minSigned = 0;
  uint64_t maxUnsigned = 0;
  // The stores cast straight to the target type, so a value outside minSigned..maxUnsigned would
  // wrap; those two fields are the bounds to check against first.
  void (*storeSigned)(void*, int64_t) = nullptr;
  void (*storeUnsigned)(void*, uint64_t) = nullptr;
  int64_t (*loadSigned)(const void*) = nullptr;
  uint64_t (*loadUnsigned)(const void*) = nullptr;
  // kRecord: the flattened members in declaration order
  std::vector<FieldInfo> fields;
  // kList, kMap, kOptional
  TypeRef elem = nullptr;
  void (*clear)(void*) = nullptr;                    // list
  void* (*append)(void*) = nullptr;                  // list: a new default element
  size_t (*size)(const void*) = nullptr;             // list, map
  const void* (*at)(const void*, size_t) = nullptr;  // list
  // Set only for jsonx::List; for a std::vector both stay null.
  void (*markGiven)(void*) = nullptr;                // jsonx::List only
  bool (*given)(const void*) = nullptr;              // jsonx::List only
  void* (*slot)(void*, std::string_view) = nullptr;  // map: the value of key, default when new
  // map: the entries in ascending byte order of their keys
  void (*entries)(const void*, std::vector<std::pair<std::string_view, const void*>>&) = nullptr;
  // emplace keeps an existing value, so decoding into an optional that already holds one updates
  // it in place.
  void* (*emplace)(void*) = nullptr;          // optional: the value, made default when absent
  void (*reset)(void*) = nullptr;             // optional
  const void* (*get)(const void*) = nullptr;  // optional: the value, or null when absent
  // kCustom
  base::Expected<void> (*decode)(const Value&, void*) = nullptr;
  // null: every value goes through decode
  bool (*decodeTokens)(Tokenizer&, const Token&, void*) = nullptr;
  void (*encode)(Writer&, const void*) = nullptr;
  bool (*customEmpty)(const void*) = nullptr;  // null: never empty
};

// The unqualified name of a type for messages ("Section").
std::string TypeNameOf(const char* mangled);

// Drops, for each key that the flattening produced twice, every entry but the
// least deeply embedded (the first of equals).
void ResolveFieldConflicts(std::vector<FieldInfo>& fields);

// Declared before makeInfo so that the templates can take &TypeOf<E> for element and member types.
template <class T>
const TypeInfo& TypeOf();

template <class T>
struct IsOptional : std::false_type {};
// OptionalValue names the held type: value_type for std::optional, and T for std::unique_ptr<T>.
template <class T>
struct OptionalValue {
  using type = typename T::value_type;
};
template <class T>
struct OptionalValue<std::unique_ptr<T>> {
  using type = T;
};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
// An owning pointer reads and writes like an optional; it is what a record
// that holds itself (a filter's negated branch) declares.
template <class T>
struct IsOptional<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
// List<T> counts as a vector here, so it takes the list branch; IsGivenList then adds the
// given-tracking hooks for List alone.
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsVector<List<T>> : std::true_type {};
template <class T>
struct IsGivenList : std::false_type {};
template <class T>
struct IsGivenList<List<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
// Only std::string keys qualify, matching JSON object keys.
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, T, H, E, A>> : std::true_type {};

template <class T>
concept HasMemberFields = requires {
  T::JSONFields();
};
template <class T>
concept HasTagFields = requires {
  JSONFields(Tag<T>{});
};
template <class T>
concept HasFields = HasMemberFields<T> || HasTagFields<T>;
// A type counts as custom only when both JSONDecode and JSONEncode exist; one of them alone does
// not satisfy the concept.
template <class T>
concept HasCustom = requires(const Value& v, T& out, const T& in, Writer& w) {
  { JSONDecode(Tag<T>{}, v, out) } -> std::same_as<base::Expected<void>>;
  JSONEncode(w, in);
};
template <class T>
concept HasTokenDecode = requires(Tokenizer& tz, const Token& first, T& out) {
  { JSONDecodeTokens(Tag<T>{}, tz, first, out) } -> std::same_as<bool>;
};
template <class T>
concept HasCustomEmpty = requires(const T& v) {
  { JSONIsEmpty(v) } -> std::convertible_to<bool>;
};

template <class T>
auto declaredFields() {
  // A static member JSONFields wins over a free JSONFields found through Tag<T>.
  if constexpr (HasMemberFields<T>) {
    return T::JSONFields();
  } else {
    return JSONFields(Tag<T>{});
  }
}

template <class T, class C, class D>
void* memberAddr(void* obj, const void* decl) {
  // The member pointer in decl belongs to C, which may be a base of T, so the object pointer is
  // first converted from T* to C*.
  C* c = static_cast<T*>(obj);
  return &(c->*(static_cast<const D*>(decl)->member));
}

template <class T, class B>
void* baseAddr(void* obj, const void*) {
  // static_cast applies the offset of the base inside T, which need not be zero under multiple
  // inheritance.
  return static_cast<B*>(static_cast<T*>(obj));
}

template <class T, class C, class M>
void addDecl(std::vector<FieldInfo>& out, const FieldDecl<C, M>& decl) {
  static_assert(std::is_base_of_v<C, T>, "a member of another record type");
  FieldInfo f;
  f.key = decl.key;
  f.type = &TypeOf<M>;
  f.options = decl.options;
  f.path.push_back(FieldStep{&memberAddr<T, C, FieldDecl<C, M>>, &decl});
  out.push_back(std::move(f));
}

template <class T, class C, class M>
void addDecl(std::vector<FieldInfo>& out, const EmbedDecl<C, M>& decl) {
  static_assert(std::is_base_of_v<C, T>, "a member of another record type");
  static_assert(HasFields<M>, "an embedded member must be a declared record");
  // inner.fields is already flattened and conflict-resolved, so deeper embeddings arrive with
  // their full paths; each copy gains one level of depth and a leading step into this member.
  const TypeInfo& inner = TypeOf<M>();
  for (const FieldInfo& f : inner.fields) {
    FieldInfo g = f;
    g.depth = f.depth + 1;
    g.path.insert(g.path.begin(), FieldStep{&memberAddr<T, C, EmbedDecl<C, M>>, &decl});
    out.push_back(std::move(g));
  }
}

template <class T, class B>
void addDecl(std::vector<FieldInfo>& out, const EmbedBaseDecl<B>&) {
  static_assert(std::is_base_of_v<B, T>, "EmbedBase of a class that is not a base");
  static_assert(HasFields<B>, "an embedded base must be a declared record");
  const TypeInfo& inner = TypeOf<B>();
  for (const FieldInfo& f : inner.fields) {
    FieldInfo g = f;
    g.depth = f.depth + 1;
    // A base step needs no declaration, so its decl is null.
    g.path.insert(g.path.begin(), FieldStep{&baseAddr<T, B>, nullptr});
    out.push_back(std::move(g));
  }
}

template <class T>
TypeInfo makeInfo() {
  TypeInfo info;
  // Checked first, so a type with JSONDecode and JSONEncode is custom even when it is also a
  // string, a vector or a declared record.
  if constexpr (HasCustom<T>) {
    info.cls = TypeClass::kCustom;
    info.name = TypeNameOf(typeid(T).name());
    info.decode = [](const Value& v, void* out) {
      return JSONDecode(Tag<T>{}, v, *static_cast<T*>(out));
    };
    info.encode = [](Writer& w, const void* in) { JSONEncode(w, *static_cast<const T*>(in)); };
    if constexpr (HasTokenDecode<T>) {
      info.decodeTokens = [](Tokenizer& tz, const Token& first, void* out) -> bool {
        return JSONDecodeTokens(Tag<T>{}, tz, first, *static_cast<T*>(out));
      };
    }
    if constexpr (HasCustomEmpty<T>) {
      info.customEmpty = [](const void* in) -> bool {
        return JSONIsEmpty(*static_cast<const T*>(in));
      };
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    info.cls = TypeClass::kString;
    info.name = "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    info.cls = TypeClass::kBool;
    info.name = "boolean";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    info.cls = TypeClass::kSigned;
    info.name = "integer";
    info.minSigned = std::numeric_limits<T>::min();
    info.maxUnsigned = static_cast<uint64_t>(std::numeric_limits<T>::max());
    info.storeSigned = [](void* p, int64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
    info.loadSigned = [](const void* p) -> int64_t { return *static_cast<const T*>(p); };
  } else if constexpr (std::is_integral_v<T>) {
    info.cls = TypeClass::kUnsigned;
    info.name = "integer";
    info.maxUnsigned = std::numeric_limits<T>::max();
    info.storeUnsigned = [](void* p, uint64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
    info.loadUnsigned = [](const void* p) -> uint64_t { return *static_cast<const T*>(p); };
  } else if constexpr (std::is_same_v<T, double>) {
    // double is the only floating type accepted; float and long double reach the static_assert at
    // the end.
    info.cls = TypeClass::kFloat;
    info.name = "number";
  } else if constexpr (std::is_same_v<T, Value>) {
    info.cls = TypeClass::kValue;
    info.name = "any JSON value";
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    info.cls = TypeClass::kRaw;
    info.name = "any JSON value";
  } else if constexpr (IsOptional<T>::value) {
    using E = typename OptionalValue<T>::type;
    info.cls = TypeClass::kOptional;
    info.elem = &TypeOf<E>;
    info.name = "optional";
    info.emplace = [](void* p) -> void* {
      auto& o = *static_cast<T*>(p);
      if constexpr (std::is_same_v<T, std::unique_ptr<E>>) {
        // A std::unique_ptr gets a new default E through make_unique, and a std::optional is
        // emplaced in place.
        if (!o) o = std::make_unique<E>();
      } else {
        if (!o) o.emplace();
      }
      return &*o;
    };
    info.reset = [](void* p) { static_cast<T*>(p)->reset(); };
    info.get = [](const void* p) -> const void* {
      const auto& o = *static_cast<const T*>(p);
      return o ? &*o : nullptr;
    };
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    static_assert(!std::is_same_v<E, bool>, "std::vector<bool> has no addressable elements");
    info.cls = TypeClass::kList;
    info.elem = &TypeOf<E>;
    info.name = "array";
    info.clear = [](void* p) { static_cast<T*>(p)->clear(); };
    // The returned pointer is valid only until the next append, which may reallocate the vector.
    info.append = [](void* p) -> void* { return &static_cast<T*>(p)->emplace_back(); };
    info.size = [](const void* p) -> size_t { return static_cast<const T*>(p)->size(); };
    info.at = [](const void* p, size_t i) -> const void* {
      return &(*static_cast<const T*>(p))[i];
    };
    if constexpr (IsGivenList<T>::value) {
      info.markGiven = [](void* p) { static_cast<T*>(p)->MarkGiven(); };
      info.given = [](const void* p) -> bool { return static_cast<const T*>(p)->Given(); };
    }
  } else if constexpr (IsStringMap<T>::value) {
    using E = typename T::mapped_type;
    info.cls = TypeClass::kMap;
    info.elem = &TypeOf<E>;
    info.name = "object";
    info.size = [](const void* p) -> size_t { return static_cast<const T*>(p)->size(); };
    info.slot = [](void* p, std::string_view key) -> void* {
      // operator[] takes a std::string, so each call copies key; a missing key is inserted
      // default-constructed, which is why maps keep the entries the document does not mention.
      return &(*static_cast<T*>(p))[std::string(key)];
    };
    info.entries = [](const void* p, std::vector<std::pair<std::string_view, const void*>>& out) {
      out.clear();
      for (const auto& [k, v] : *static_cast<const T*>(p)) out.emplace_back(k, &v);
      // Only std::map<std::string, E> with its default comparator is already in byte order; any
      // other map, whether an unordered_map or a map with another comparator, is sorted here with
      // std::string's operator<.
      if constexpr (!std::is_same_v<T, std::map<std::string, E>>) {
        std::sort(out.begin(), out.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
      }
    };
  } else if constexpr (HasFields<T>) {
    info.cls = TypeClass::kRecord;
    info.name = TypeNameOf(typeid(T).name());
    // FieldStep keeps &decl and memberAddr reads it on every access, so the declarations live in a
    // function-local static that outlasts every TypeInfo pointing at them.
    static const auto decls = declaredFields<T>();
    // The fold expands in declaration order, so the fields keep the order in which the record
    // lists them.
    std::apply([&info](const auto&... d) { (addDecl<T>(info.fields, d), ...); }, decls);
    // Resolving after all the expansion lets a member of the record itself, at depth 0, drop an
    // equal key that came from an embedded part.
    ResolveFieldConflicts(info.fields);
  } else {
    // Reached only by types with no JSON form: float types get the first message, and every other
    // type gets the second, which always fires in this branch.
    static_assert(!std::is_floating_point_v<T>, "numeric members are double");
    static_assert(HasFields<T>,
                  "no JSON form: declare JSONFields(jsonx::Tag<T>) or JSONDecode/JSONEncode");
  }
  return info;
}

template <class T>
const TypeInfo& TypeOf() {
  // C++ initializes a function-local static once, even when first calls come concurrently, and
  // every later call returns the same object.
  static const TypeInfo info = makeInfo<T>();
  return info;
}

// The engines.
base::Expected<void> Unmarshal(std::string_view data, const TypeInfo& type, void* target);
base::Expected<void> UnmarshalLenient(std::string_view data, const TypeInfo& type, void* target);
void Encode(Writer& w, const TypeInfo& type, const void* value);

}  // namespace internal
}  // namespace orvinta::jsonx

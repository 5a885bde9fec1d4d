#pragma once

// Free-form JSON values.
//
// A Value is an immutable handle on one node of a tree: null, a boolean, a
// number, a string, an array or an object with its members in document
// order. Numbers read from a document keep their exact literal ("0.10",
// "1e3" and "-0" stay as written); AsFloat converts any number to a double.
//
// Storage is compact and shared: a tree is one vector of 16-byte nodes in
// document order plus one text arena, and texts that need no decoding are
// views into the input (Parse keeps its own copy of the input alive,
// ParseView relies on the caller's bytes). Copying a Value copies a pointer;
// a Value taken from inside a tree shares (and keeps alive) the whole tree.
// Values may be read from several threads at once. Positional access and key
// lookup are linear in the number of elements or members.
//
//   ORVINTA_ASSIGN_OR_RETURN(jsonx::Value spec, jsonx::Parse(text));
//   if (auto mark = spec.Find("mark"); mark && mark->IsString()) use(mark->String());
//   for (const jsonx::Member& m : spec.Members()) use(m.key, m.value);
//   if (auto layer = spec.Find("layer")) {
//     for (const jsonx::Value& e : layer->Elements()) use(e);
//   }
//
// New trees are built with ValueBuilder, in document order.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace orvinta::jsonx {

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "boolean", "number", "string", "array", "object".
std::string_view KindName(Kind k) noexcept;

namespace internal {

enum class NodeKind : uint8_t {
  kNull,
  kFalse,
  kTrue,
  kNumberText,  // text: the literal
  kInt,         // data: the int64_t bits
  kFloat,       // data: the double bits
  kString,      // text: the decoded string (also for object keys)
  kArray,       // size: elements; data: index one past the subtree
  kObject,      // size: members; data: index one past the subtree; children alternate key, value
};

struct Node {
  NodeKind kind = NodeKind::kNull;
  uint8_t inArena = 0;  // text lies in the arena rather than the input
  uint16_t reserved = 0;
  uint32_t size = 0;
  uint64_t data = 0;
};
static_assert(sizeof(Node) == 16);
static_assert(std::is_trivially_copyable_v<Node>);

// The node vector of a tree: trivially copyable nodes in one block. Small
// blocks grow by realloc. A tree read from a large input sets aside address
// space for the most nodes the input can hold instead, asks for huge pages
// and gives back the unused tail at the end: the nodes are never copied and
// page faults, which dominate the cost of building a big tree, are few.
class NodeBuffer {
 public:
  NodeBuffer() = default;
  NodeBuffer(const NodeBuffer&) = delete;
  NodeBuffer& operator=(const NodeBuffer&) = delete;
  ~NodeBuffer();

  void push_back(const Node& n) {
    if (size_ == cap_) grow(size_ + 1);
    data_[size_++] = n;
  }
  Node& operator[](uint64_t i) noexcept { return data_[i]; }
  const Node& operator[](uint64_t i) const noexcept { return data_[i]; }
  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return cap_; }
  void reserve(size_t n) {
    if (n > cap_) resize(n);
  }
  // On an empty buffer: room for up to maxNodes nodes as reserved address
  // space when that is large, else an ordinary reservation of hint nodes.
  void ReserveAddressSpace(size_t maxNodes, size_t hint);
  // Gives back the capacity beyond the size.
  void shrink_to_fit();

 private:
  void grow(size_t need);
  void resize(size_t cap);
  void unmap() noexcept;

  Node* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  size_t mapped_ = 0;  // bytes of an address-space block; 0 for a heap block
};

struct Storage {
  NodeBuffer nodes;
  std::string arena;
  std::shared_ptr<const std::string> owned;  // the input, when the tree keeps it
  const char* input = nullptr;               // base of texts that are not in the arena

  std::string_view Text(const Node& n) const noexcept {
    const char* base = n.inArena ? arena.data() : input;
    return std::string_view(base + n.data, n.size);
  }
  // Index one past the subtree at i.
  uint64_t Skip(uint64_t i) const noexcept {
    const Node& n = nodes[i];
    return n.kind == NodeKind::kArray || n.kind == NodeKind::kObject ? n.data : i + 1;
  }
};

struct TreeAccess;

}  // namespace internal

class Value {
 public:
  // null
  Value() noexcept = default;

  static Value Null() noexcept { return Value(); }
  static Value Bool(bool b);
  static Value String(std::string_view s);
  // literal must be a JSON number literal; a writer refuses any other text.
  static Value NumberText(std::string_view literal);
  static Value Int(int64_t i);
  // Any double; a writer refuses NaN and the infinities.
  static Value Number(double d);

  ::orvinta::jsonx::Kind Kind() const noexcept;
  bool IsNull() const noexcept { return Kind() == ::orvinta::jsonx::Kind::kNull; }
  bool IsBool() const noexcept { return Kind() == ::orvinta::jsonx::Kind::kBool; }
  bool IsNumber() const noexcept { return Kind() == ::orvinta::jsonx::Kind::kNumber; }
  bool IsString() const noexcept { return Kind() == ::orvinta::jsonx::Kind::kString; }
  bool IsArray() const noexcept { return Kind() == ::orvinta::jsonx::Kind::kArray; }
  bool IsObject() const noexcept { return Kind() == ::orvinta::jsonx::Kind::kObject; }

  // The boolean; false for any other kind.
  bool Bool() const noexcept;
  // The decoded text of a string; empty for any other kind.
  std::string_view String() const noexcept;
  // The literal of a number read from a document or made by NumberText;
  // empty for other kinds and for numbers made by Int or Number.
  std::string_view NumberText() const noexcept;

  // Elements of an array or members of an object; 0 for other kinds.
  size_t Size() const noexcept;
  // Element i of an array; null when out of range or not an array.
  Value operator[](size_t i) const;
  // The value of the last member with exactly this key (the one a lenient
  // reader would keep); nothing when absent or not an object.
  std::optional<Value> Find(std::string_view key) const;

  class ElementIterator;
  class MemberIterator;
  struct ElementRange;
  struct MemberRange;
  // Ranges over the elements of an array and the members of an object in
  // document order; empty for other kinds.
  ElementRange Elements() const;
  MemberRange Members() const;

  // Same structure: kinds, texts, number literals (texts compared as
  // written, so 1.0 and 1 differ), members in the same order.
  friend bool operator==(const Value& a, const Value& b) noexcept;

  // True when both handles refer to the same node of the same tree, not
  // merely to equal contents: how a caller sees that a step handed back
  // what it was given. Two default nulls are the same.
  bool Same(const Value& other) const noexcept { return s_ == other.s_ && i_ == other.i_; }

  // Bytes held by the whole tree this value belongs to: nodes, arena and a
  // copy of the input that the tree owns (not bytes that ParseView borrowed).
  size_t TreeBytes() const noexcept;

 private:
  friend struct internal::TreeAccess;
  Value(std::shared_ptr<const internal::Storage> s, uint64_t i) noexcept
      : s_(std::move(s)), i_(i) {}
  const internal::Node* node() const noexcept { return s_ ? &s_->nodes[i_] : nullptr; }

  std::shared_ptr<const internal::Storage> s_;  // null for a default null
  uint64_t i_ = 0;
};

// One member of an object. The key view lives as long as the tree does,
// which value keeps alive.
struct Member {
  std::string_view key;
  Value value;
};

class Value::ElementIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Value;
  ElementIterator() = default;
  ElementIterator(const std::shared_ptr<const internal::Storage>* s, uint64_t i) : s_(s), i_(i) {}
  Value operator*() const { return Value(*s_, i_); }
  ElementIterator& operator++() {
    i_ = (*s_)->Skip(i_);
    return *this;
  }
  ElementIterator operator++(int) {
    ElementIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const ElementIterator& a, const ElementIterator& b) noexcept {
    return a.i_ == b.i_;
  }

 private:
  const std::shared_ptr<const internal::Storage>* s_ = nullptr;
  uint64_t i_ = 0;
};

class Value::MemberIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Member;
  MemberIterator() = default;
  MemberIterator(const std::shared_ptr<const internal::Storage>* s, uint64_t i) : s_(s), i_(i) {}
  Member operator*() const { return Member((*s_)->Text((*s_)->nodes[i_]), Value(*s_, i_ + 1)); }
  MemberIterator& operator++() {
    i_ = (*s_)->Skip(i_ + 1);
    return *this;
  }
  MemberIterator operator++(int) {
    MemberIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const MemberIterator& a, const MemberIterator& b) noexcept {
    return a.i_ == b.i_;
  }

 private:
  const std::shared_ptr<const internal::Storage>* s_ = nullptr;
  uint64_t i_ = 0;
};

struct Value::ElementRange {
  Value owner;
  uint64_t first = 0, last = 0;
  ElementIterator begin() const { return ElementIterator(&owner.s_, first); }
  ElementIterator end() const { return ElementIterator(&owner.s_, last); }
};

struct Value::MemberRange {
  Value owner;
  uint64_t first = 0, last = 0;
  MemberIterator begin() const { return MemberIterator(&owner.s_, first); }
  MemberIterator end() const { return MemberIterator(&owner.s_, last); }
};

// Reads exactly one JSON value, with only white space around it, into a
// tree. Keys may repeat (every member is kept). Errors begin "invalid JSON: ":
// the tokenizer's description, "EOF" for blank input, "unexpected trailing
// value %v after the root value" for a second value.
base::Expected<Value> Parse(std::string input);
// The same, with texts as views into input, which must outlive every Value of
// the tree (the embedded resources, a buffer held for the tree's lifetime).
base::Expected<Value> ParseView(std::string_view input);

// A number of any representation as a finite double: literals parsed (one
// beyond the double range is refused), integers converted to the nearest
// double, doubles as they are when finite. Nothing for any other kind, also a
// string that holds digits.
std::optional<double> AsFloat(const Value& v) noexcept;

// Builds a tree in document order:
//
//   jsonx::ValueBuilder b;
//   b.BeginObject();
//   b.Key("mark"); b.String("bar");
//   b.Key("width"); b.Int(400);
//   b.Key("data"); b.Append(existingValue);
//   b.EndObject();
//   jsonx::Value v = std::move(b).Finish();
//
// A call out of place (a key in an array, a value where a key belongs, a
// close without an open, a second root) is ignored and spoils the builder:
// Finish then returns null. Debug builds assert.
class ValueBuilder {
 public:
  ValueBuilder();

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void NumberText(std::string_view literal);
  void Int(int64_t i);
  void Number(double d);
  void Bool(bool b);
  void Null();
  // Appends a copy of v's subtree.
  void Append(const Value& v);

  // Room for about this many nodes (one per value and one per object key)
  // and bytes of texts, asked for before the first call; a large tree then
  // grows without copying, on huge pages. A hint only: more still fits.
  void Reserve(size_t nodes, size_t textBytes);

  // The finished root; null when nothing or something incomplete was built.
  Value Finish() &&;

 private:
  bool beginValue();
  void fail();
  void text(internal::NodeKind kind, std::string_view s);

  std::shared_ptr<internal::Storage> s_;
  struct Open {
    uint64_t index;
    uint32_t count;
    bool object;
    bool awaitingValue;
  };
  std::vector<Open> open_;
  bool rooted_ = false;
  bool broken_ = false;
};

}  // namespace orvinta::jsonx

/*
 * Implements Value trees as one flat array of nodes in document order. Each container's data holds
 * the index one past its subtree, so Skip jumps over a whole subtree in one step and children are
 * reached by walking from sibling to sibling. Trees come from three paths: Parse and ParseView
 * feed Tokenizer tokens to ReadTree, ValueBuilder appends nodes as its calls arrive, and the
 * scalar factories build one-node trees. NodeBuffer holds the nodes either in a realloc'd heap
 * block or in a huge-page address reservation whose unused tail is returned at the end. A text is
 * an offset into either the input or the arena, chosen by inArena.
 */
#include "jsonx/value.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "base/big_alloc.h"
#include "base/number.h"
#include "jsonx/internal/token_inl.h"
#include "jsonx/internal/tree.h"

namespace orvinta::jsonx {

using internal::Node;
using internal::NodeKind;
using internal::Storage;

namespace internal {

// Rounds n up to a multiple of to: n = 5000 and to = 4096 gives 8192.
size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// A mapped block must go back through UnmapHuge and a heap block through free; mapped_ being
// non-zero tells them apart.
NodeBuffer::~NodeBuffer() {
  if (mapped_ != 0) {
    unmap();
  } else {
    std::free(data_);
  }
}

// Clears the fields so that the buffer afterwards looks like an empty heap block to resize and to
// the destructor.
void NodeBuffer::unmap() noexcept {
  base::UnmapHuge(data_, mapped_);
  data_ = nullptr;
  mapped_ = 0;
  cap_ = 0;
}

// Grows to at least double the capacity with a floor of 16: a capacity of 0 becomes 16, then 32,
// then 64.
void NodeBuffer::grow(size_t need) { resize(std::max<size_t>({need, 2 * cap_, 16})); }

void NodeBuffer::resize(size_t cap) {
  // Checked before multiplying, so cap * sizeof(Node) cannot wrap around.
  if (cap > std::numeric_limits<size_t>::max() / sizeof(Node)) throw std::bad_alloc();
  if (mapped_ != 0) {
    // Beyond the address space set aside: continue on the heap.
    void* p = std::malloc(cap * sizeof(Node));
    if (p == nullptr) throw std::bad_alloc();
    std::memcpy(p, data_, size_ * sizeof(Node));
    unmap();
    data_ = static_cast<Node*>(p);
    cap_ = cap;
    return;
  }
  // Always asks for at least one node's bytes, so shrinking an empty buffer never passes size 0 to
  // realloc.
  void* p = std::realloc(data_, std::max<size_t>(cap, 1) * sizeof(Node));
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<Node*>(p);
  cap_ = cap;
}

void NodeBuffer::ReserveAddressSpace(size_t maxNodes, size_t hint) {
  // Only an empty buffer is given a reservation; a buffer that already holds a block keeps it.
  if (data_ != nullptr) return;
  // Falls back when maxNodes * sizeof(Node), plus the rounding up to huge pages, would overflow
  // size_t.
  if (maxNodes > (std::numeric_limits<size_t>::max() - 2 * base::kHugePage) / sizeof(Node)) {
    reserve(hint);
    return;
  }
  size_t bytes = base::HugeRoundUp(maxNodes * sizeof(Node));
  // Below two huge pages a mapping is not worth using, so an ordinary heap reservation of hint
  // nodes is made instead.
  if (bytes < 2 * base::kHugePage) {
    reserve(hint);
    return;
  }
  void* p = base::MapHuge(bytes, /*noReserve=*/true);
  // When mapping fails, the heap path with hint is used, so the caller never sees the failure.
  if (p == nullptr) {
    reserve(hint);
    return;
  }
  data_ = static_cast<Node*>(p);
  mapped_ = bytes;
  cap_ = bytes / sizeof(Node);
}

void NodeBuffer::shrink_to_fit() {
  // A heap block is simply realloc'd down to the size.
  if (mapped_ == 0) {
    if (cap_ > size_) resize(size_);
    return;
  }
  // The tail handed back starts on a page of the system's size, not a fixed one.
  size_t keep = std::max(roundUp(size_ * sizeof(Node), base::PageSize()), base::PageSize());
  if (keep < mapped_) {
    base::UnmapHuge(reinterpret_cast<char*>(data_) + keep, mapped_ - keep);
    mapped_ = keep;
    cap_ = keep / sizeof(Node);
  }
}

}  // namespace internal

std::string_view KindName(Kind k) noexcept {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  // Reached only for a value outside the enumerators.
  return "null";
}

namespace {

// Element counts and text lengths are stored in the 32-bit Node::size, which sets this cap.
constexpr uint64_t kMaxCount = std::numeric_limits<uint32_t>::max();

std::shared_ptr<const Storage> scalar(NodeKind kind, uint64_t data) {
  auto s = std::make_shared<Storage>();
  Node n;
  n.kind = kind;
  n.data = data;
  s->nodes.push_back(n);
  return s;
}

std::shared_ptr<const Storage> textScalar(NodeKind kind, std::string_view text) {
  auto s = std::make_shared<Storage>();
  Node n;
  n.kind = kind;
  n.inArena = 1;
  // A text longer than kMaxCount is not stored; the node keeps size 0.
  if (text.size() <= kMaxCount) {
    s->arena.assign(text);
    n.size = static_cast<uint32_t>(text.size());
  }
  s->nodes.push_back(n);
  return s;
}

bool isText(NodeKind k) noexcept { return k == NodeKind::kString || k == NodeKind::kNumberText; }
bool isContainer(NodeKind k) noexcept { return k == NodeKind::kArray || k == NodeKind::kObject; }

}  // namespace

Value Value::Bool(bool b) {
  // Function-local statics are created once, even with threads, so each later Bool call only
  // copies a shared pointer.
  static const std::shared_ptr<const Storage> kTrue = scalar(NodeKind::kTrue, 0);
  static const std::shared_ptr<const Storage> kFalse = scalar(NodeKind::kFalse, 0);
  return Value(b ? kTrue : kFalse, 0);
}

Value Value::String(std::string_view s) { return Value(textScalar(NodeKind::kString, s), 0); }

Value Value::NumberText(std::string_view literal) {
  return Value(textScalar(NodeKind::kNumberText, literal), 0);
}

Value Value::Int(int64_t i) { return Value(scalar(NodeKind::kInt, std::bit_cast<uint64_t>(i)), 0); }

Value Value::Number(double d) {
  return Value(scalar(NodeKind::kFloat, std::bit_cast<uint64_t>(d)), 0);
}

Kind Value::Kind() const noexcept {
  const Node* n = node();
  // A default-constructed Value has no storage and reads as null.
  if (n == nullptr) return jsonx::Kind::kNull;
  switch (n->kind) {
    case NodeKind::kNull:
      return jsonx::Kind::kNull;
    case NodeKind::kFalse:
    case NodeKind::kTrue:
      return jsonx::Kind::kBool;
    case NodeKind::kNumberText:
    case NodeKind::kInt:
    case NodeKind::kFloat:
      return jsonx::Kind::kNumber;
    case NodeKind::kString:
      return jsonx::Kind::kString;
    case NodeKind::kArray:
      return jsonx::Kind::kArray;
    case NodeKind::kObject:
      return jsonx::Kind::kObject;
  }
  return jsonx::Kind::kNull;
}

bool Value::Bool() const noexcept {
  const Node* n = node();
  return n != nullptr && n->kind == NodeKind::kTrue;
}

std::string_view Value::String() const noexcept {
  const Node* n = node();
  if (n == nullptr || n->kind != NodeKind::kString) return {};
  return s_->Text(*n);
}

std::string_view Value::NumberText() const noexcept {
  const Node* n = node();
  if (n == nullptr || n->kind != NodeKind::kNumberText) return {};
  return s_->Text(*n);
}

size_t Value::Size() const noexcept {
  const Node* n = node();
  if (n == nullptr || !isContainer(n->kind)) return 0;
  return n->size;
}

Value Value::operator[](size_t i) const {
  const Node* n = node();
  if (n == nullptr || n->kind != NodeKind::kArray || i >= n->size) return Value();
  // The first element sits right after the array node, and each Skip passes over one whole
  // sibling. For i = 2 the loop computes Skip(Skip(i_ + 1)).
  uint64_t at = i_ + 1;
  for (size_t k = 0; k < i; ++k) at = s_->Skip(at);
  return Value(s_, at);
}

std::optional<Value> Value::Find(std::string_view key) const {
  const Node* n = node();
  if (n == nullptr || n->kind != NodeKind::kObject) return std::nullopt;
  std::optional<uint64_t> found;
  // Children alternate key and value: at is a key, and Skip(at + 1) jumps over its value to the
  // next key. The loop does not stop at a match, so the last duplicate key wins.
  for (uint64_t at = i_ + 1; at < n->data; at = s_->Skip(at + 1)) {
    if (s_->Text(s_->nodes[at]) == key) found = at + 1;
  }
  if (!found) return std::nullopt;
  return Value(s_, *found);
}

Value::ElementRange Value::Elements() const {
  const Node* n = node();
  if (n == nullptr || n->kind != NodeKind::kArray) return ElementRange{};
  // The range spans the children, from i_ + 1 up to the array's end index.
  return ElementRange{*this, i_ + 1, n->data};
}

Value::MemberRange Value::Members() const {
  const Node* n = node();
  if (n == nullptr || n->kind != NodeKind::kObject) return MemberRange{};
  return MemberRange{*this, i_ + 1, n->data};
}

bool operator==(const Value& a, const Value& b) noexcept {
  const Node* na = a.node();
  const Node* nb = b.node();
  // A default null and a null node inside a tree compare equal; a null against any other kind does
  // not.
  if (na == nullptr || nb == nullptr) return a.Kind() == Kind::kNull && b.Kind() == Kind::kNull;
  const Storage& sa = *a.s_;
  const Storage& sb = *b.s_;
  uint64_t ia = a.i_;
  uint64_t ib = b.i_;
  // Equal subtrees must span the same number of nodes, which is checked before any node is
  // compared.
  uint64_t len = sa.Skip(ia) - ia;
  if (sb.Skip(ib) - ib != len) return false;
  for (uint64_t k = 0; k < len; ++k) {
    const Node& x = sa.nodes[ia + k];
    const Node& y = sb.nodes[ib + k];
    if (x.kind != y.kind) return false;
    if (isText(x.kind)) {
      if (sa.Text(x) != sb.Text(y)) return false;
    } else if (isContainer(x.kind)) {
      // End indexes are compared relative to each node's own position, so equal shapes at
      // different places in their trees match.
      if (x.size != y.size || x.data - (ia + k) != y.data - (ib + k)) return false;
    } else if (x.data != y.data) {
      return false;
    }
  }
  return true;
}

size_t Value::TreeBytes() const noexcept {
  if (!s_) return 0;
  // Counts capacity rather than size, because that is what the tree actually holds.
  size_t bytes = s_->nodes.capacity() * sizeof(Node) + s_->arena.capacity();
  if (s_->owned) bytes += s_->owned->capacity();
  return bytes;
}

std::optional<double> AsFloat(const Value& v) noexcept {
  const Storage* s = internal::TreeAccess::storage(v);
  if (s == nullptr) return std::nullopt;
  const Node& n = s->nodes[internal::TreeAccess::index(v)];
  switch (n.kind) {
    case NodeKind::kInt:
      // Large integers round to the nearest double: 2^53 + 1 becomes 2^53.
      return static_cast<double>(std::bit_cast<int64_t>(n.data));
    case NodeKind::kFloat: {
      double d = std::bit_cast<double>(n.data);
      if (!std::isfinite(d)) return std::nullopt;
      return d;
    }
    case NodeKind::kNumberText: {
      auto d = base::ParseFloat(s->Text(n));
      if (!d || !std::isfinite(*d)) return std::nullopt;
      return *d;
    }
    default:
      return std::nullopt;
  }
}

namespace internal {

// Reads the value that starts with first, pulling further tokens from tz until every container it
// opened is closed. Tokens after the value are left in tz for the caller.
base::Expected<Value> ReadTree(Tokenizer& tz, const Token& first, bool copyTexts,
                               std::shared_ptr<const std::string> owned, bool wholeInput) {
  auto s = std::make_shared<Storage>();
  std::string_view input = tz.Input();
  s->input = input.data();
  s->owned = std::move(owned);
  // Only a container root that spans the whole input gets a reservation, with input.size() + 1
  // nodes as an upper bound.
  if (wholeInput &&
      (first.kind == TokenKind::kBeginObject || first.kind == TokenKind::kBeginArray)) {
    // Every node takes at least one input byte; about one per eight is
    // typical.
    s->nodes.ReserveAddressSpace(input.size() + 1, input.size() / 8 + 1);
  }
  internal::NodeBuffer& nodes = s->nodes;
  // One entry per open container: the index of its node and its count so far, which counts
  // elements in an array and keys in an object.
  struct Open {
    uint64_t index;
    uint64_t count;
    bool object;
  };
  std::vector<Open> open;

  // Counts an array element; inside an object the member was already counted at its key, so values
  // are not counted again.
  auto counted = [&open]() -> bool {
    if (open.empty() || open.back().object) return true;
    return ++open.back().count <= kMaxCount;
  };
  auto addText = [&](NodeKind kind, const Token& t) -> bool {
    Node n;
    n.kind = kind;
    // Unescaped texts become offsets into the input unless copyTexts asks for arena copies.
    // Escaped texts are always decoded into the arena.
    if (!t.escaped && !copyTexts) {
      if (t.raw.size() > kMaxCount) return false;
      n.data = static_cast<uint64_t>(t.raw.data() - s->input);
      n.size = static_cast<uint32_t>(t.raw.size());
    } else {
      size_t off = s->arena.size();
      Tokenizer::AppendText(s->arena, t);
      if (s->arena.size() - off > kMaxCount) return false;
      n.inArena = 1;
      n.data = off;
      n.size = static_cast<uint32_t>(s->arena.size() - off);
    }
    nodes.push_back(n);
    return true;
  };
  const auto tooLarge = [] {
    return base::Unexpected("a string or container larger than " + std::to_string(kMaxCount) +
                            " bytes or elements");
  };

  Token t = first;
  for (;;) {
    switch (t.kind) {
      case TokenKind::kBeginObject:
      case TokenKind::kBeginArray: {
        if (!counted()) return tooLarge();
        bool object = t.kind == TokenKind::kBeginObject;
        open.push_back(Open{nodes.size(), 0, object});
        Node n;
        n.kind = object ? NodeKind::kObject : NodeKind::kArray;
        nodes.push_back(n);
        break;
      }
      case TokenKind::kEndObject:
      case TokenKind::kEndArray: {
        Open o = open.back();
        open.pop_back();
        // The container's end becomes the current node count. For [1,2] at index 0, nodes 0 to 2
        // exist, so data becomes 3 and size becomes 2.
        Node& c = nodes[o.index];
        c.size = static_cast<uint32_t>(o.count);
        c.data = nodes.size();
        break;
      }
      case TokenKind::kKey:
        if (++open.back().count > kMaxCount || !addText(NodeKind::kString, t)) return tooLarge();
        break;
      case TokenKind::kString:
        if (!counted() || !addText(NodeKind::kString, t)) return tooLarge();
        break;
      case TokenKind::kNumber:
        if (!counted() || !addText(NodeKind::kNumberText, t)) return tooLarge();
        break;
      case TokenKind::kTrue:
      case TokenKind::kFalse:
      case TokenKind::kNull: {
        if (!counted()) return tooLarge();
        Node n;
        n.kind = t.kind == TokenKind::kTrue    ? NodeKind::kTrue
                 : t.kind == TokenKind::kFalse ? NodeKind::kFalse
                                               : NodeKind::kNull;
        nodes.push_back(n);
        break;
      }
      case TokenKind::kEnd:
        // Reached only when first itself is kEnd, because the loop stops pulling tokens once every
        // container is closed.
        return base::Unexpected("unexpected end of input");
    }
    // A scalar root is complete after its single token; a container root is complete after its
    // matching close.
    if (open.empty()) break;
    ORVINTA_ASSIGN_OR_RETURN(t, internal::TokenizerAccess::Next(tz));
  }
  // Shrinks only when the slack exceeds an eighth plus 16 nodes: with 800 nodes, only a capacity
  // above 916 is shrunk.
  if (nodes.capacity() > nodes.size() + nodes.size() / 8 + 16) nodes.shrink_to_fit();
  return TreeAccess::make(std::move(s), 0);
}

base::Expected<void> SkipValue(Tokenizer& tz, const Token& first) {
  // A scalar is fully consumed by its own token, so only containers need further tokens.
  if (first.kind != TokenKind::kBeginObject && first.kind != TokenKind::kBeginArray) return {};
  size_t depth = 1;
  while (depth > 0) {
    ORVINTA_ASSIGN_OR_RETURN(Token t, tz.Next());
    switch (t.kind) {
      case TokenKind::kBeginObject:
      case TokenKind::kBeginArray:
        ++depth;
        break;
      case TokenKind::kEndObject:
      case TokenKind::kEndArray:
        --depth;
        break;
      case TokenKind::kEnd:
        return base::Unexpected("unexpected end of input");
      default:
        break;
    }
  }
  return {};
}

std::string TrailingText(const Token& t) {
  switch (t.kind) {
    case TokenKind::kString:
    case TokenKind::kKey: {
      std::string out;
      Tokenizer::AppendText(out, t);
      return out;
    }
    // null is rendered as "<nil>" rather than as its literal.
    case TokenKind::kNull:
      return "<nil>";
    default:
      return std::string(t.raw);
  }
}

}  // namespace internal

namespace {

base::Expected<Value> parseWhole(std::string_view input, std::shared_ptr<const std::string> owned) {
  Tokenizer tz(input);
  auto first = tz.Next();
  if (!first) return base::Unexpected(base::WithPrefix("invalid JSON: ", first.error()));
  if (first->kind == TokenKind::kEnd) return base::Unexpected("invalid JSON: EOF");
  // copyTexts is false, so texts point into input, and owned keeps that input alive for Parse.
  auto tree = internal::ReadTree(tz, *first, false, std::move(owned), true);
  if (!tree) return base::Unexpected(base::WithPrefix("invalid JSON: ", tree.error()));
  // The root must be followed by the end of input; any further token is an error.
  auto next = tz.Next();
  if (!next) return base::Unexpected(base::WithPrefix("invalid JSON: ", next.error()));
  if (next->kind != TokenKind::kEnd) {
    return base::Unexpected("invalid JSON: unexpected trailing value " +
                            internal::TrailingText(*next) + " after the root value");
  }
  return tree;
}

}  // namespace

base::Expected<Value> Parse(std::string input) {
  // The view is taken from the shared copy, which the tree keeps alive, and not from the
  // moved-from argument.
  auto owned = std::make_shared<const std::string>(std::move(input));
  std::string_view view = *owned;
  return parseWhole(view, std::move(owned));
}

base::Expected<Value> ParseView(std::string_view input) { return parseWhole(input, nullptr); }

// ValueBuilder

ValueBuilder::ValueBuilder() : s_(std::make_shared<Storage>()) {}

void ValueBuilder::fail() {
  // Debug builds stop here; otherwise broken_ turns every later call into a no-op and makes Finish
  // return null.
  assert(false && "ValueBuilder call out of place");
  broken_ = true;
}

bool ValueBuilder::beginValue() {
  if (broken_) return false;
  // Outside any container, exactly one root value is allowed.
  if (open_.empty()) {
    if (rooted_) {
      fail();
      return false;
    }
    rooted_ = true;
    return true;
  }
  Open& top = open_.back();
  // Inside an object, a value is accepted only right after its key.
  if (top.object) {
    if (!top.awaitingValue) {
      fail();
      return false;
    }
    top.awaitingValue = false;
    return true;
  }
  // Array elements are capped at kMaxCount so that the count fits in Node::size.
  if (top.count == kMaxCount) {
    fail();
    return false;
  }
  ++top.count;
  return true;
}

void ValueBuilder::text(NodeKind kind, std::string_view t) {
  if (t.size() > kMaxCount) {
    fail();
    return;
  }
  Node n;
  n.kind = kind;
  n.inArena = 1;
  n.data = s_->arena.size();
  n.size = static_cast<uint32_t>(t.size());
  s_->arena.append(t);
  s_->nodes.push_back(n);
}

void ValueBuilder::BeginObject() {
  if (!beginValue()) return;
  open_.push_back(Open{s_->nodes.size(), 0, true, false});
  Node n;
  n.kind = NodeKind::kObject;
  s_->nodes.push_back(n);
}

void ValueBuilder::BeginArray() {
  if (!beginValue()) return;
  open_.push_back(Open{s_->nodes.size(), 0, false, false});
  Node n;
  n.kind = NodeKind::kArray;
  s_->nodes.push_back(n);
}

void ValueBuilder::EndObject() {
  if (broken_) return;
  // An object cannot close while a key is still waiting for its value.
  if (open_.empty() || !open_.back().object || open_.back().awaitingValue) return fail();
  Node& c = s_->nodes[open_.back().index];
  c.size = open_.back().count;
  c.data = s_->nodes.size();
  open_.pop_back();
}

void ValueBuilder::EndArray() {
  if (broken_) return;
  if (open_.empty() || open_.back().object) return fail();
  Node& c = s_->nodes[open_.back().index];
  c.size = open_.back().count;
  c.data = s_->nodes.size();
  open_.pop_back();
}

void ValueBuilder::Key(std::string_view key) {
  if (broken_) return;
  // A key is accepted only in an object, only when no earlier key still waits for its value, and
  // only while the member count is below the cap.
  if (open_.empty() || !open_.back().object || open_.back().awaitingValue ||
      open_.back().count == kMaxCount) {
    return fail();
  }
  ++open_.back().count;
  open_.back().awaitingValue = true;
  text(NodeKind::kString, key);
}

void ValueBuilder::String(std::string_view s) {
  if (beginValue()) text(NodeKind::kString, s);
}

void ValueBuilder::NumberText(std::string_view literal) {
  if (beginValue()) text(NodeKind::kNumberText, literal);
}

void ValueBuilder::Int(int64_t i) {
  if (!beginValue()) return;
  Node n;
  n.kind = NodeKind::kInt;
  n.data = std::bit_cast<uint64_t>(i);
  s_->nodes.push_back(n);
}

void ValueBuilder::Number(double d) {
  if (!beginValue()) return;
  Node n;
  n.kind = NodeKind::kFloat;
  n.data = std::bit_cast<uint64_t>(d);
  s_->nodes.push_back(n);
}

void ValueBuilder::Bool(bool b) {
  if (!beginValue()) return;
  Node n;
  n.kind = b ? NodeKind::kTrue : NodeKind::kFalse;
  s_->nodes.push_back(n);
}

void ValueBuilder::Null() {
  if (!beginValue()) return;
  s_->nodes.push_back(Node{});
}

void ValueBuilder::Append(const Value& v) {
  if (!beginValue()) return;
  const Storage* src = internal::TreeAccess::storage(v);
  // A default null has no storage, so it is appended as a single null node.
  if (src == nullptr) {
    s_->nodes.push_back(Node{});
    return;
  }
  uint64_t first = internal::TreeAccess::index(v);
  uint64_t last = src->Skip(first);
  uint64_t base = s_->nodes.size();
  // Copies the subtree node by node. Texts always go into this arena, since the source input may
  // not outlive the new tree. Container ends are rebased: a source end of 15 for a subtree
  // starting at 10 becomes 8 when copied to base 3.
  for (uint64_t k = first; k < last; ++k) {
    Node n = src->nodes[k];
    if (isText(n.kind)) {
      std::string_view t = src->Text(n);
      n.inArena = 1;
      n.data = s_->arena.size();
      s_->arena.append(t);
    } else if (isContainer(n.kind)) {
      n.data = n.data - first + base;
    }
    s_->nodes.push_back(n);
  }
}

void ValueBuilder::Reserve(size_t nodes, size_t textBytes) {
  // The reservation is made only before the first node; later calls only reserve arena bytes.
  if (s_->nodes.size() == 0) s_->nodes.ReserveAddressSpace(nodes, nodes);
  s_->arena.reserve(textBytes);
}

Value ValueBuilder::Finish() && {
  // Nothing built, an unclosed container or a call out of place all give null.
  if (broken_ || !rooted_ || !open_.empty()) return Value();
  internal::NodeBuffer& nodes = s_->nodes;
  if (nodes.capacity() > nodes.size() + nodes.size() / 8 + 16) nodes.shrink_to_fit();
  return internal::TreeAccess::make(std::move(s_), 0);
}

}  // namespace orvinta::jsonx

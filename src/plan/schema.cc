/*
 * Compiles JSON Schema documents (a draft-07 subset) into a flat table of nodes and checks JSON
 * values against it. SchemaCompiler::AddResource registers documents by identifier. Compile walks
 * the schema reachable from one reference using a work list, gives each reference target one node,
 * then works out for every node which value kinds can pass at all, refusing loops of references
 * that consume no value. CompiledSchema::Validate flattens the value into an indexed tree and runs
 * a cheap pass/fail walk; only when that fails does a second walk gather faults, which become
 * path-and-message pairs capped at kMaxSchemaFaults.
 */
#include "plan/schema.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "base/number.h"
#include "base/text.h"
#include "base/utf8.h"
#include "jsonx/writer.h"

namespace orvinta::plan {

namespace {

// Instance kinds as bits; a number is integral or not, so that "integer" and
// "number" are both one mask test.
enum KindBit : uint8_t {
  kNullBit = 1,
  kBoolBit = 2,
  kIntegerBit = 4,
  kFractionBit = 8,
  kStringBit = 16,
  kArrayBit = 32,
  kObjectBit = 64,
};
// What "number" admits: a value passes when its one bit, integral or fractional, is in the mask;
// "integer" alone admits only kIntegerBit, so 2.5 fails it while 2 and 2.0 pass.
constexpr uint8_t kNumberBits = kIntegerBit | kFractionBit;
// All seven kind bits (1 + 2 + ... + 64): the admitted kinds of a schema node without "type" and
// of a true schema.
constexpr uint8_t kAllBits = 127;

// Schema steps (one per schema node applied to one value) that one
// validation may take; a value that needs more is refused. Typical chart
// specs take a few hundred; the bound keeps hostile nesting under
// alternatives from blowing up.
constexpr uint64_t kMaxSchemaSteps = 1'000'000;

// Sentinel for no node: the root's parent, a fault without schema node, an absent "items" or
// additional schema, and ITree::tooDeep when nothing was cut.
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

}  // namespace

namespace internal {

// A validated value, flattened: one node per JSON value, children of a
// container contiguous in kids, so that validation reads plain structs.
struct INode {
  // Exactly one kind bit per node; a number gets kIntegerBit or kFractionBit from numberKind.
  uint8_t kind = kNullBit;
  bool boolean = false;
  // kNone only for node 0, the root; pathOf stops its upward walk there.
  uint32_t parent = kNone;
  uint32_t index = 0;  // position in the parent
  uint32_t depth = 0;
  // Children occupy kids[first, first + count); both stay 0 for scalars, for empty containers and
  // for a container cut off at the depth limit.
  uint32_t first = 0;  // into kids
  uint32_t count = 0;
  std::string_view key;   // member name in an object parent
  std::string_view text;  // a string's text, a number's literal (may be empty)
  // The number as a double; a literal outside the double range holds plus or minus infinity (see
  // numberOf).
  double num = 0;
};

// The flattened value: node 0 is the root, nodes appear in breadth-first order, and kids lists
// each container's children contiguously.
struct ITree {
  std::vector<INode> nodes;
  std::vector<uint32_t> kids;
  uint32_t tooDeep = kNone;  // the first node nested beyond the limit
};

// A slice [first, first + count) of one of the shared vectors of CompiledSchemaData (anyOfs,
// props, required or enums).
struct Range {
  uint32_t first = 0;
  uint32_t count = 0;
};

// kAny and kNever come from the boolean schemas true and false, kRef from an object with "$ref",
// kRule from any other object schema.
enum class NodeKind : uint8_t { kAny, kNever, kRef, kRule };
// How members not named in "properties" are judged: allowed unchecked, refused, or checked against
// additionalNode.
enum class Additional : uint8_t { kAny, kNever, kSchema };

// One entry of "properties": the member name and the node of its subschema.
struct Prop {
  std::string_view name;
  uint32_t node;
};

// One compiled schema: the keyword values of a rule node or the target of a reference node; fixed
// after compilation, so validation only reads it.
struct CNode {
  NodeKind kind = NodeKind::kAny;
  uint8_t types = kAllBits;  // what "type" admits
  // Filled by computeAccepts once every node is compiled; valid() refuses a value whose kind bit
  // is missing here before checking anything else.
  uint8_t accepts = 0;       // kinds that can pass at all: types, enum and anyOf together
  bool hasEnum = false;
  bool hasMin = false;
  bool hasMax = false;
  Additional additional = Additional::kAny;
  // Target node of a kRef node; the target may itself be a reference, so walks follow the chain.
  uint32_t ref = kNone;
  uint32_t additionalNode = kNone;
  uint32_t items = kNone;
  Range anyOf, props, required, enumVals;
  // Counts from the schema; -1 means the keyword was absent, so an explicit 0 is still recorded as
  // a bound.
  int64_t minItems = -1, maxItems = -1, minProps = -1, minLen = -1, maxLen = -1;
  double min = 0, max = 0;
  // The bounds as written in the schema, so a message shows "0.10" rather than a reformatted
  // double.
  std::string_view minText, maxText;
};

// Everything a compiled schema owns; string views in nodes, props and required point into the
// documents kept here.
struct CompiledSchemaData {
  std::vector<jsonx::Value> documents;  // keep the texts below alive
  std::vector<CNode> nodes;
  std::vector<uint32_t> anyOfs;
  std::vector<Prop> props;  // sorted by name within each node's range
  std::vector<std::string_view> required;
  std::vector<jsonx::Value> enums;
  // The node Compile's reference resolved to; both walks start here.
  uint32_t root = 0;
};

}  // namespace internal

namespace {

using internal::Additional;
using internal::CNode;
using internal::CompiledSchemaData;
using internal::INode;
using internal::ITree;
using internal::NodeKind;
using internal::Prop;
using internal::Range;

// ---- Values ----

uint8_t numberKind(double v) {
  // Classifies a finite number by whether it is whole: 2 and 2.0 are integers, 2.5 a fraction. An
  // infinite value, which numberOf gives for a literal such as 1e400, counts as whole, so
  // "integer" still admits it and bounds still compare against it.
  if (!std::isfinite(v)) return kIntegerBit;  // beyond the double range: a whole number
  return std::floor(v) == v ? kIntegerBit : kFractionBit;
}

// Reads a number as a double; when AsFloat gives none, the literal's sign picks negative or
// positive infinity, so an out-of-range literal still lands on the correct side of every bound and
// enum comparison.
double numberOf(const jsonx::Value& v) {
  if (std::optional<double> d = jsonx::AsFloat(v)) return *d;
  std::string_view lit = v.NumberText();
  bool negative = !lit.empty() && lit.front() == '-';
  return negative ? -std::numeric_limits<double>::infinity()
                  : std::numeric_limits<double>::infinity();
}

// Flattens v breadth first, without recursion. Nodes nested deeper than
// kMaxSchemaValueDepth are not flattened; the first of them is noted.
ITree flatten(const jsonx::Value& v) {
  // Each queue job pairs a value with the node already reserved for it; the loop indexes the queue
  // instead of iterating it, because add() appends to the queue while it is being read.
  ITree t;
  struct Job {
    jsonx::Value value;
    uint32_t node;
  };
  std::vector<Job> queue;
  t.nodes.emplace_back();
  queue.push_back({v, 0});
  for (size_t q = 0; q < queue.size(); ++q) {
    // Moved into a local before add() pushes onto the queue, since a push may reallocate the queue
    // and leave queue[q] dangling.
    const jsonx::Value cur = std::move(queue[q].value);
    const uint32_t at = queue[q].node;
    switch (cur.Kind()) {
      case jsonx::Kind::kNull:
        t.nodes[at].kind = kNullBit;
        continue;
      case jsonx::Kind::kBool:
        t.nodes[at].kind = kBoolBit;
        t.nodes[at].boolean = cur.Bool();
        continue;
      case jsonx::Kind::kNumber: {
        double d = numberOf(cur);
        t.nodes[at].kind = numberKind(d);
        t.nodes[at].num = d;
        t.nodes[at].text = cur.NumberText();
        continue;
      }
      case jsonx::Kind::kString:
        t.nodes[at].kind = kStringBit;
        t.nodes[at].text = cur.String();
        continue;
      case jsonx::Kind::kArray:
      case jsonx::Kind::kObject:
        break;
    }
    const bool object = cur.IsObject();
    t.nodes[at].kind = object ? kObjectBit : kArrayBit;
    // The depth the children would get; the root has depth 0, so its members have depth 1.
    const uint32_t depth = t.nodes[at].depth + 1;
    // Only a non-empty container can push nodes past kMaxSchemaValueDepth; an empty one at any
    // depth is kept. The cut node keeps its kind with count 0, and only the first one met, the
    // shallowest in breadth-first order, is recorded for the depth fault.
    if (cur.Size() > 0 && depth > kMaxSchemaValueDepth) {
      if (t.tooDeep == kNone) t.tooDeep = at;
      continue;
    }
    // All children of this node are appended in this one step, which keeps them contiguous in kids
    // even though their own children are added later.
    t.nodes[at].first = static_cast<uint32_t>(t.kids.size());
    t.nodes[at].count = static_cast<uint32_t>(cur.Size());
    // Position counter shared with add(), giving each child its index within the parent, which
    // pathOf uses for array subscripts.
    uint32_t i = 0;
    auto add = [&](std::string_view key, jsonx::Value child) {
      // Reserve the child's node now with parent, index, depth and key; its kind and value are
      // filled in when the queue reaches it.
      const uint32_t idx = static_cast<uint32_t>(t.nodes.size());
      INode n;
      n.parent = at;
      n.index = i++;
      n.depth = depth;
      n.key = key;
      t.nodes.push_back(n);
      t.kids.push_back(idx);
      queue.push_back({std::move(child), idx});
    };
    if (object) {
      for (const jsonx::Member& m : cur.Members()) add(m.key, m.value);
    } else {
      for (const jsonx::Value& e : cur.Elements()) add({}, e);
    }
  }
  return t;
}

// Keys that pathOf may write after a dot; any other key, the empty one included, is written as a
// quoted subscript.
bool simpleKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '$' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Collects the chain from the node up to, but not including, the root, then writes it top down.
// Member "x" of member "encoding" gives encoding.x, element 2 of "layer" gives layer[2], a key "a
// b" gives a bracketed quoted subscript, the root itself gives an empty path, and an element of a
// root array starts with "[".
std::string pathOf(const ITree& t, uint32_t node) {
  std::vector<uint32_t> chain;
  for (uint32_t n = node; t.nodes[n].parent != kNone; n = t.nodes[n].parent) chain.push_back(n);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const INode& n = t.nodes[*it];
    // Array elements are named by position, since their key is empty.
    if (t.nodes[n.parent].kind == kArrayBit) {
      out += '[';
      out += std::to_string(n.index);
      out += ']';
    } else if (simpleKey(n.key)) {
      if (!out.empty()) out += '.';
      out += n.key;
    } else {
      out += '[';
      base::AppendQuoted(out, n.key);
      out += ']';
    }
  }
  return out;
}

// Quotes text cut to kMaxShownValueRunes runes; when something was cut, "..." goes before the last
// character of the quoted text, so a long value shows as its head with the ellipsis inside the
// quotes.
std::string shownText(std::string_view s) {
  std::string_view cut = base::CutRunes(s, kMaxShownValueRunes);
  std::string out = base::Quote(cut);
  if (cut.size() < s.size()) out.insert(out.size() - 1, "...");
  return out;
}

// Prefers the literal as written, so 0.10 stays "0.10"; a value without literal that is infinite
// is shown as 1e+309 or -1e+309, a literal just beyond the double range, and any other as
// FormatJSONFloat writes it.
std::string shownNumber(std::string_view literal, double v) {
  if (!literal.empty()) return std::string(literal);
  if (!std::isfinite(v)) return v < 0 ? "-1e+309" : "1e+309";
  return base::FormatJSONFloat(v);
}

// How an actual value appears in a message: scalars by their text, containers only by kind, which
// keeps messages short.
std::string shownInstance(const INode& n) {
  switch (n.kind) {
    case kNullBit:
      return "null";
    case kBoolBit:
      return n.boolean ? "true" : "false";
    case kIntegerBit:
    case kFractionBit:
      return shownNumber(n.text, n.num);
    case kStringBit:
      return shownText(n.text);
    case kArrayBit:
      return "an array";
    default:
      return "an object";
  }
}

// How an allowed value from the schema appears in a message; values other than strings and numbers
// are written out as JSON, and "a value" stands in when the writer fails.
std::string shownSchemaValue(const jsonx::Value& v) {
  switch (v.Kind()) {
    case jsonx::Kind::kString:
      return shownText(v.String());
    case jsonx::Kind::kNumber:
      return shownNumber(v.NumberText(), numberOf(v));
    default: {
      jsonx::Writer w;
      w.Tree(v);
      auto text = std::move(w).Finish();
      return text ? *text : std::string("a value");
    }
  }
}

// Kind of an actual value for "got ..."; an integer and a fraction are both reported as number.
std::string_view kindName(uint8_t kind) {
  switch (kind) {
    case kNullBit:
      return "null";
    case kBoolBit:
      return "boolean";
    case kIntegerBit:
    case kFractionBit:
      return "number";
    case kStringBit:
      return "string";
    case kArrayBit:
      return "array";
    default:
      return "object";
  }
}

// Lists the kinds of a mask in a fixed order, joined by commas and a final "or": null and string
// give "null or string", null, boolean and string give "null, boolean or string". Both number bits
// give "number", the integer bit alone "integer", an empty mask "nothing".
std::string typeList(uint8_t mask) {
  std::vector<std::string_view> names;
  if (mask & kNullBit) names.push_back("null");
  if (mask & kBoolBit) names.push_back("boolean");
  if ((mask & kNumberBits) == kNumberBits) {
    names.push_back("number");
  } else if (mask & kIntegerBit) {
    names.push_back("integer");
  } else if (mask & kFractionBit) {
    names.push_back("number");
  }
  if (mask & kStringBit) names.push_back("string");
  if (mask & kArrayBit) names.push_back("array");
  if (mask & kObjectBit) names.push_back("object");
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out.empty() ? std::string("nothing") : out;
}

// JSON equality: numbers by value, objects regardless of member order.
bool equalValue(const ITree& t, uint32_t n, const jsonx::Value& v, int depth = 0) {
  // Numbers compare as doubles, so an instance 1.0 equals an enum value 1, and two out-of-range
  // literals of the same sign are equal (both infinite). Beyond 64 levels of nesting the
  // comparison gives false, which bounds the recursion.
  const INode& a = t.nodes[n];
  switch (v.Kind()) {
    case jsonx::Kind::kNull:
      return a.kind == kNullBit;
    case jsonx::Kind::kBool:
      return a.kind == kBoolBit && a.boolean == v.Bool();
    case jsonx::Kind::kNumber:
      return (a.kind & kNumberBits) != 0 && a.num == numberOf(v);
    case jsonx::Kind::kString:
      return a.kind == kStringBit && a.text == v.String();
    case jsonx::Kind::kArray: {
      if (a.kind != kArrayBit || a.count != v.Size() || depth > 64) return false;
      uint32_t i = 0;
      for (const jsonx::Value& e : v.Elements()) {
        if (!equalValue(t, t.kids[a.first + i++], e, depth + 1)) return false;
      }
      return true;
    }
    case jsonx::Kind::kObject: {
      // Same member count and every instance member found in v with an equal value; member order
      // does not matter.
      if (a.kind != kObjectBit || a.count != v.Size() || depth > 64) return false;
      for (uint32_t i = 0; i < a.count; ++i) {
        const uint32_t k = t.kids[a.first + i];
        std::optional<jsonx::Value> m = v.Find(t.nodes[k].key);
        if (!m || !equalValue(t, k, *m, depth + 1)) return false;
      }
      return true;
    }
  }
  return false;
}

// Kind bit of a schema value, used by computeAccepts to narrow a node's accepted kinds by its enum
// values.
uint8_t kindOfValue(const jsonx::Value& v) {
  switch (v.Kind()) {
    case jsonx::Kind::kNull:
      return kNullBit;
    case jsonx::Kind::kBool:
      return kBoolBit;
    case jsonx::Kind::kNumber:
      return numberKind(numberOf(v));
    case jsonx::Kind::kString:
      return kStringBit;
    case jsonx::Kind::kArray:
      return kArrayBit;
    case jsonx::Kind::kObject:
      return kObjectBit;
  }
  return 0;
}

// Optimal string alignment distance, ASCII letters compared without case.
size_t editDistance(std::string_view a, std::string_view b) {
  // Counts the fewest insertions, deletions, substitutions and swaps of adjacent characters
  // between a and b: "Mark" to "mark" is 0, "colr" to "color" is 1, "ecnoding" to "encoding" is 1
  // (one swap). Bytes are compared, so non-ASCII text is measured in bytes.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Three rolling rows: prev2 and prev are the two rows before cur, because a swap looks two rows
  // back.
  std::vector<size_t> prev2(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        cur[j] = std::min(cur[j], prev2[j - 2] + 1);
      }
    }
    // Rotate the rows: the finished row becomes prev, the old prev becomes prev2, and the oldest
    // buffer is reused as the next cur; after the loop prev holds the last row.
    std::swap(prev2, prev);
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// ---- Validation ----

enum class FaultKind : uint8_t {
  // Each kind maps to one message in messageOf; kDepth and kBudget come only from Validate, for a
  // value too deep to flatten or too costly to walk.
  kType,
  kEnum,
  kUnknownMember,
  kRequired,
  kMinimum,
  kMaximum,
  kMinItems,
  kMaxItems,
  kMinLength,
  kMaxLength,
  kMinProperties,
  kNever,
  kDepth,
  kBudget,
};

// One reason a value fails, kept as indices and views until verdictOf turns it into text; fields a
// kind does not use stay at their defaults.
struct Fault {
  FaultKind kind;
  uint32_t at;                  // the instance node the fault is about
  uint8_t types = 0;            // kType: what was expected; kEnum: kinds allowed besides the values
  uint32_t schemaNode = kNone;  // kUnknownMember: the object schema, for a suggestion
  std::string_view name{};      // kUnknownMember, kRequired
  std::vector<uint32_t> values{};  // kEnum: indices into the schema's enums
  // limit is the schema's count for the items, length and properties kinds, limitText and limitNum
  // carry the minimum and maximum bounds, and actual is the value's own count or rune length.
  int64_t limit = 0;
  std::string_view limitText{};
  double limitNum = 0;
  size_t actual = 0;
};

// Walks one flattened value against one compiled schema. valid() answers yes or no at the first
// failure; collect() explains a failure, calling valid() on each child first and descending only
// into those that fail. One step counter covers every call on the same object.
class Validator {
 public:
  Validator(const CompiledSchemaData& s, const ITree& t) : s_(s), t_(t) {}

  bool valid(uint32_t sn, uint32_t in) {
    // Follows reference nodes to a non-reference; the loop ends because computeAccepts refused any
    // chain of references that returns to itself.
    const CNode* n = &s_.nodes[sn];
    while (n->kind == NodeKind::kRef) n = &s_.nodes[n->ref];
    // Every node visit counts, each retried anyOf branch included, so nested alternatives cannot
    // multiply the work beyond kMaxSchemaSteps; once over, the walk reports failure and
    // exhausted() tells the caller why.
    if (++steps_ > kMaxSchemaSteps) {
      exhausted_ = true;
      return false;
    }
    if (n->kind == NodeKind::kAny) return true;
    if (n->kind == NodeKind::kNever) return false;
    const INode& v = t_.nodes[in];
    // accepts already combines types, enum kinds and anyOf kinds, so most wrong values are refused
    // by this one mask test before any list is scanned.
    if ((n->accepts & v.kind) == 0) return false;
    if (n->hasEnum && !inEnum(*n, in)) return false;
    switch (v.kind) {
      case kStringBit:
        if (n->minLen >= 0 || n->maxLen >= 0) {
          // Lengths count runes, not bytes: "é" has length 1.
          const int64_t len = static_cast<int64_t>(base::RuneCount(v.text));
          if (n->minLen >= 0 && len < n->minLen) return false;
          if (n->maxLen >= 0 && len > n->maxLen) return false;
        }
        break;
      case kIntegerBit:
      case kFractionBit:
        if (n->hasMin && v.num < n->min) return false;
        if (n->hasMax && v.num > n->max) return false;
        break;
      case kArrayBit:
        if (n->minItems >= 0 && v.count < n->minItems) return false;
        if (n->maxItems >= 0 && v.count > n->maxItems) return false;
        if (n->items != kNone) {
          for (uint32_t i = 0; i < v.count; ++i) {
            if (!valid(n->items, t_.kids[v.first + i])) return false;
          }
        }
        break;
      case kObjectBit:
        if (!objectValid(*n, v)) return false;
        break;
      default:
        break;
    }
    // Alternatives are tried last, only after the node's own keywords passed; the first passing
    // branch ends the search.
    if (n->anyOf.count > 0) {
      for (uint32_t b = 0; b < n->anyOf.count; ++b) {
        if (valid(s_.anyOfs[n->anyOf.first + b], in)) return true;
      }
      return false;
    }
    return true;
  }

  // Appends the faults of value in against schema node sn.
  void collect(uint32_t sn, uint32_t in, std::vector<Fault>& out) {
    while (s_.nodes[sn].kind == NodeKind::kRef) sn = s_.nodes[sn].ref;
    const CNode* n = &s_.nodes[sn];
    if (++steps_ > kMaxSchemaSteps) {
      exhausted_ = true;
      return;
    }
    if (n->kind == NodeKind::kAny) return;
    if (n->kind == NodeKind::kNever) {
      out.push_back({.kind = FaultKind::kNever, .at = in});
      return;
    }
    const INode& v = t_.nodes[in];
    // Tests "type" alone rather than accepts, so a value of an admitted type that no enum value
    // matches reaches the enum fault instead. The type fault names accepts when non-zero: type
    // ["string","null"] with enum ["a"] refuses 5 with "expected string, got number", and refuses
    // null with an enum fault.
    if ((n->types & v.kind) == 0) {
      out.push_back(
          {.kind = FaultKind::kType, .at = in, .types = n->accepts ? n->accepts : n->types});
      return;
    }
    if (n->hasEnum && !inEnum(*n, in)) {
      Fault f{.kind = FaultKind::kEnum, .at = in};
      for (uint32_t i = 0; i < n->enumVals.count; ++i) f.values.push_back(n->enumVals.first + i);
      out.push_back(std::move(f));
      return;
    }
    // Reached only when type and enum passed, so nothing under a value of the wrong kind or value
    // is examined. At most one of each paired bound is reported, the lower first, but every
    // failing array element and object member is explained.
    switch (v.kind) {
      case kStringBit:
        if (n->minLen >= 0 || n->maxLen >= 0) {
          const size_t len = base::RuneCount(v.text);
          if (n->minLen >= 0 && static_cast<int64_t>(len) < n->minLen) {
            out.push_back(
                {.kind = FaultKind::kMinLength, .at = in, .limit = n->minLen, .actual = len});
          } else if (n->maxLen >= 0 && static_cast<int64_t>(len) > n->maxLen) {
            out.push_back(
                {.kind = FaultKind::kMaxLength, .at = in, .limit = n->maxLen, .actual = len});
          }
        }
        break;
      case kIntegerBit:
      case kFractionBit:
        if (n->hasMin && v.num < n->min) {
          out.push_back(
              {.kind = FaultKind::kMinimum, .at = in, .limitText = n->minText, .limitNum = n->min});
        } else if (n->hasMax && v.num > n->max) {
          out.push_back(
              {.kind = FaultKind::kMaximum, .at = in, .limitText = n->maxText, .limitNum = n->max});
        }
        break;
      case kArrayBit:
        if (n->minItems >= 0 && v.count < n->minItems) {
          out.push_back(
              {.kind = FaultKind::kMinItems, .at = in, .limit = n->minItems, .actual = v.count});
        } else if (n->maxItems >= 0 && v.count > n->maxItems) {
          out.push_back(
              {.kind = FaultKind::kMaxItems, .at = in, .limit = n->maxItems, .actual = v.count});
        }
        if (n->items != kNone) {
          for (uint32_t i = 0; i < v.count; ++i) {
            const uint32_t e = t_.kids[v.first + i];
            if (!valid(n->items, e)) collect(n->items, e, out);
          }
        }
        break;
      case kObjectBit:
        collectObject(*n, sn, in, out);
        break;
      default:
        break;
    }
    // Alternatives are explained even when the node's own keywords already added faults, so both
    // kinds of reason can appear together.
    if (n->anyOf.count > 0) collectAnyOf(*n, in, out);
  }

  bool exhausted() const noexcept { return exhausted_; }

 private:
  // Linear scan of the node's allowed values using JSON equality.
  bool inEnum(const CNode& n, uint32_t in) const {
    for (uint32_t i = 0; i < n.enumVals.count; ++i) {
      if (equalValue(t_, in, s_.enums[n.enumVals.first + i])) return true;
    }
    return false;
  }

  // Binary search over the node's props slice, which compileProperties sorted by name with repeats
  // removed; nullptr when the name is not declared.
  const Prop* findProp(const CNode& n, std::string_view name) const {
    auto first = s_.props.begin() + n.props.first;
    auto last = first + n.props.count;
    auto it = std::lower_bound(first, last, name,
                               [](const Prop& p, std::string_view k) { return p.name < k; });
    return it != last && it->name == name ? &*it : nullptr;
  }

  // Linear scan of the object's member keys; true as soon as one key matches.
  bool hasMember(const INode& v, std::string_view name) const {
    for (uint32_t i = 0; i < v.count; ++i) {
      if (t_.nodes[t_.kids[v.first + i]].key == name) return true;
    }
    return false;
  }

  // Same checks as collectObject, but stops at the first failure; members neither declared nor
  // refused are checked against additionalNode when there is one, and otherwise pass unchecked.
  bool objectValid(const CNode& n, const INode& v) {
    if (n.minProps >= 0 && v.count < n.minProps) return false;
    for (uint32_t r = 0; r < n.required.count; ++r) {
      if (!hasMember(v, s_.required[n.required.first + r])) return false;
    }
    // Unknown members first: they are cheap to find and end most wrong
    // alternatives before any member is descended into.
    if (n.additional == Additional::kNever) {
      for (uint32_t i = 0; i < v.count; ++i) {
        if (findProp(n, t_.nodes[t_.kids[v.first + i]].key) == nullptr) return false;
      }
    }
    for (uint32_t i = 0; i < v.count; ++i) {
      const uint32_t k = t_.kids[v.first + i];
      if (const Prop* p = findProp(n, t_.nodes[k].key)) {
        if (!valid(p->node, k)) return false;
      } else if (n.additional == Additional::kSchema) {
        if (!valid(n.additionalNode, k)) return false;
      }
    }
    return true;
  }

  // Reports every broken rule of the object: too few members, each missing required name, each
  // undeclared member when those are refused, and the faults inside each failing member.
  void collectObject(const CNode& n, uint32_t sn, uint32_t in, std::vector<Fault>& out) {
    const INode& v = t_.nodes[in];
    if (n.minProps >= 0 && v.count < n.minProps) {
      out.push_back(
          {.kind = FaultKind::kMinProperties, .at = in, .limit = n.minProps, .actual = v.count});
    }
    for (uint32_t r = 0; r < n.required.count; ++r) {
      std::string_view name = s_.required[n.required.first + r];
      if (!hasMember(v, name))
        out.push_back({.kind = FaultKind::kRequired, .at = in, .name = name});
    }
    for (uint32_t i = 0; i < v.count; ++i) {
      const uint32_t k = t_.kids[v.first + i];
      if (const Prop* p = findProp(n, t_.nodes[k].key)) {
        if (!valid(p->node, k)) collect(p->node, k, out);
      } else if (n.additional == Additional::kSchema) {
        if (!valid(n.additionalNode, k)) collect(n.additionalNode, k, out);
      } else if (n.additional == Additional::kNever) {
        // The fault sits on the object and carries the member's name and the object schema, so
        // messageOf can suggest the nearest declared name.
        out.push_back({.kind = FaultKind::kUnknownMember,
                       .at = in,
                       .schemaNode = sn,
                       .name = t_.nodes[k].key});
      }
    }
  }

  // Depth used to rank alternatives in collectAnyOf: a deeper fault means the value matched that
  // branch further before failing.
  uint32_t depthOf(const Fault& f) const {
    uint32_t d = t_.nodes[f.at].depth;
    // An unknown member sits one level below its object.
    return f.kind == FaultKind::kUnknownMember ? d + 1 : d;
  }

  // Does nothing when some branch passes. A branch whose accepts lacks the value's kind is not
  // explained; only its kinds are noted in others. The remaining branches are collected into fault
  // lists. When none of them yields a list, a single type fault names the kinds of all branches.
  void collectAnyOf(const CNode& n, uint32_t in, std::vector<Fault>& out) {
    const uint8_t kind = t_.nodes[in].kind;
    for (uint32_t b = 0; b < n.anyOf.count; ++b) {
      if (valid(s_.anyOfs[n.anyOf.first + b], in)) return;
    }
    // Alternatives that cannot take this kind of value at all say only
    // which kinds would do; the others say how close the value came.
    std::vector<std::vector<Fault>> lists;
    uint8_t expected = 0;
    uint8_t others = 0;  // kinds that only the alternatives left out take
    for (uint32_t b = 0; b < n.anyOf.count; ++b) {
      const uint32_t branch = s_.anyOfs[n.anyOf.first + b];
      const uint8_t accepts = acceptsOf(branch);
      expected |= accepts;
      if ((accepts & kind) == 0) {
        others |= accepts;
        continue;
      }
      std::vector<Fault> faults;
      collect(branch, in, faults);
      if (!faults.empty()) lists.push_back(std::move(faults));
    }
    if (lists.empty()) {
      out.push_back({.kind = FaultKind::kType, .at = in, .types = expected});
      return;
    }
    // Alternatives that each refuse only the value itself merge into one
    // fault: the allowed values (or kinds) of them all.
    const FaultKind k0 = lists[0][0].kind;
    bool mergeable = k0 == FaultKind::kEnum || k0 == FaultKind::kType;
    for (const auto& l : lists) {
      if (!mergeable) break;
      mergeable = l.size() == 1 && l[0].at == in && l[0].kind == k0;
    }
    if (mergeable && lists.size() > 1) {
      // An enum merge starts from the kinds of the skipped branches; a type merge starts empty and
      // gathers the expected kinds of each list.
      Fault merged{.kind = k0, .at = in, .types = k0 == FaultKind::kEnum ? others : uint8_t{0}};
      for (const auto& l : lists) {
        merged.types |= l[0].types;
        for (uint32_t idx : l[0].values) {
          bool seen = std::any_of(merged.values.begin(), merged.values.end(), [&](uint32_t o) {
            // Drops repeats, whether the same index or an equal value coming from another branch.
            return o == idx || s_.enums[o] == s_.enums[idx];
          });
          if (!seen) merged.values.push_back(idx);
        }
      }
      out.push_back(std::move(merged));
      return;
    }
    // Otherwise one branch speaks: the one whose deepest fault is deepest, with ties going to
    // fewer faults and then to the earlier branch. Faults at depth 1 in branch A and two at depth
    // 3 in branch B choose B.
    size_t best = 0;
    uint32_t bestDepth = 0;
    for (size_t i = 0; i < lists.size(); ++i) {
      uint32_t d = 0;
      for (const Fault& f : lists[i]) d = std::max(d, depthOf(f));
      if (i == 0 || d > bestDepth || (d == bestDepth && lists[i].size() < lists[best].size())) {
        best = i;
        bestDepth = d;
      }
    }
    std::vector<Fault>& chosen = lists[best];
    // A lone enum fault on the value also names the kinds of the skipped branches, so its message
    // says which other kinds would do.
    if (chosen.size() == 1 && chosen[0].at == in && chosen[0].kind == FaultKind::kEnum) {
      chosen[0].types |= others;
    }
    for (Fault& f : chosen) out.push_back(std::move(f));
  }

  // Accepted kinds of a node after following references, used to sort branches before any branch
  // is walked.
  uint8_t acceptsOf(uint32_t sn) const {
    const CNode* n = &s_.nodes[sn];
    while (n->kind == NodeKind::kRef) n = &s_.nodes[n->ref];
    return n->accepts;
  }

  const CompiledSchemaData& s_;
  const ITree& t_;
  // Shared by valid() and collect(); Validate creates a new Validator for the second walk, so each
  // walk has the full budget.
  uint64_t steps_ = 0;
  bool exhausted_ = false;
};

// Offers the declared property of object schema sn closest to an unknown member name, within
// distance 1 for names up to 4 bytes and 2 for longer ones: "colr" gives "color", "tooltp" gives
// "tooltip". Ties keep the first in name order, since props are sorted; when nothing is within
// reach, the result is an empty string.
std::string suggestion(const CompiledSchemaData& s, uint32_t sn, std::string_view name) {
  if (sn == kNone) return {};
  const CNode& n = s.nodes[sn];
  const size_t allowed = name.size() <= 4 ? 1 : 2;
  std::string_view best;
  size_t bestDistance = allowed + 1;
  for (uint32_t i = 0; i < n.props.count; ++i) {
    std::string_view p = s.props[n.props.first + i].name;
    size_t d = editDistance(name, p);
    if (d < bestDistance) {
      best = p;
      bestDistance = d;
    }
  }
  if (best.empty()) return {};
  return " (did you mean " + base::Quote(best) + "?)";
}

// "1 element", "3 elements"; 0 takes the plural.
std::string countText(size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Turns one fault into its message. A type fault reads "expected string or null, got number". An
// enum fault with one value reads must be "bar", got "pie", with "or a value of type ..." inserted
// when other kinds are allowed. With several values, up to kMaxListedValues are listed and the
// rest counted as "(+N more)".
std::string messageOf(const CompiledSchemaData& s, const ITree& t, const Fault& f) {
  const INode& v = t.nodes[f.at];
  switch (f.kind) {
    case FaultKind::kType:
      return "expected " + typeList(f.types) + ", got " + std::string(kindName(v.kind));
    case FaultKind::kEnum: {
      const std::string besides = f.types != 0 ? " a value of type " + typeList(f.types) : "";
      if (f.values.size() == 1) {
        return "must be " + shownSchemaValue(s.enums[f.values[0]]) +
               (besides.empty() ? "" : " or" + besides) + ", got " + shownInstance(v);
      }
      std::string out = shownInstance(v) + " is not one of ";
      const size_t shown = std::min(f.values.size(), kMaxListedValues);
      for (size_t i = 0; i < shown; ++i) {
        if (i > 0) out += ", ";
        out += shownSchemaValue(s.enums[f.values[i]]);
      }
      if (shown < f.values.size()) {
        out += " (+" + std::to_string(f.values.size() - shown) + " more)";
      }
      if (!besides.empty()) out += ", nor" + besides;
      return out;
    }
    case FaultKind::kUnknownMember:
      return "member " + base::Quote(f.name) + " is not allowed" +
             suggestion(s, f.schemaNode, f.name);
    case FaultKind::kRequired:
      return "missing required member " + base::Quote(f.name);
    case FaultKind::kMinimum:
      return shownInstance(v) + " is below the minimum " + shownNumber(f.limitText, f.limitNum);
    case FaultKind::kMaximum:
      return shownInstance(v) + " is above the maximum " + shownNumber(f.limitText, f.limitNum);
    case FaultKind::kMinItems:
      return "array of " + countText(f.actual, "element", "elements") + " is too short (at least " +
             std::to_string(f.limit) + ")";
    case FaultKind::kMaxItems:
      return "array of " + countText(f.actual, "element", "elements") + " is too long (at most " +
             std::to_string(f.limit) + ")";
    case FaultKind::kMinLength:
      return "text of " + countText(f.actual, "character", "characters") +
             " is too short (at least " + std::to_string(f.limit) + ")";
    case FaultKind::kMaxLength:
      return "text of " + countText(f.actual, "character", "characters") +
             " is too long (at most " + std::to_string(f.limit) + ")";
    case FaultKind::kMinProperties:
      return "object of " + countText(f.actual, "member", "members") + " has too few (at least " +
             std::to_string(f.limit) + ")";
    case FaultKind::kNever:
      return "no value is allowed here";
    case FaultKind::kDepth:
      return "nesting deeper than " + std::to_string(kMaxSchemaValueDepth) +
             " levels is not supported";
    case FaultKind::kBudget:
      return "too complex to validate (more than " + std::to_string(kMaxSchemaSteps) +
             " schema steps)";
  }
  return {};
}

// Keeps path and message of the first kMaxSchemaFaults faults, in the order found, and counts the
// rest in More.
SchemaVerdict verdictOf(const CompiledSchemaData& s, const ITree& t,
                        const std::vector<Fault>& faults) {
  SchemaVerdict v;
  for (const Fault& f : faults) {
    if (v.Faults.size() == kMaxSchemaFaults) {
      ++v.More;
      continue;
    }
    v.Faults.push_back({pathOf(t, f.at), messageOf(s, t, f)});
  }
  return v;
}

// ---- Compilation ----

constexpr std::array<std::string_view, 20> kUnsupportedKeywords = {
    "oneOf",
    "allOf",
    "not",
    "if",
    "then",
    "else",
    "pattern",
    "patternProperties",
    "dependencies",
    "propertyNames",
    "contains",
    "additionalItems",
    "uniqueItems",
    "maxProperties",
    "exclusiveMinimum",
    "exclusiveMaximum",
    "multipleOf",
    "contentEncoding",
    "contentMediaType",
    "$id",
};

// Pointer escaping for schema locations in messages: "~" becomes "~0" and "/" becomes "~1", so a
// property a/b appears as a~1b.
std::string escapePointerToken(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Value of one hex digit of either case, -1 for any other character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes of a reference fragment, so "a%20b" becomes "a b"; a "%" not followed by two
// hex digits is kept as written.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The value at a JSON pointer (already percent-decoded) inside doc.
std::optional<jsonx::Value> resolvePointer(const jsonx::Value& doc, std::string_view pointer) {
  // The empty pointer names the whole document; any other must start with "/".
  if (pointer.empty()) return doc;
  if (pointer.front() != '/') return std::nullopt;
  jsonx::Value cur = doc;
  size_t pos = 1;
  for (;;) {
    size_t end = pointer.find('/', pos);
    std::string_view raw = pointer.substr(pos, end == std::string_view::npos ? end : end - pos);
    std::string token;
    for (size_t i = 0; i < raw.size(); ++i) {
      // Undoes pointer escaping: "~0" gives "~" and "~1" gives "/"; a "~" before anything else is
      // kept.
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += raw[i];
      }
    }
    if (cur.IsObject()) {
      std::optional<jsonx::Value> next = cur.Find(token);
      if (!next) return std::nullopt;
      cur = *next;
    } else if (cur.IsArray()) {
      // An array index must be plain decimal without a leading zero and inside the array: on three
      // elements "2" resolves, while "02" and "3" do not.
      auto index = base::ParseUint64(token);
      if (!index || token.empty() || (token.size() > 1 && token[0] == '0') ||
          *index >= cur.Size()) {
        return std::nullopt;
      }
      cur = cur[static_cast<size_t>(*index)];
    } else {
      return std::nullopt;
    }
    if (end == std::string_view::npos) return cur;
    pos = end + 1;
  }
}

// Builds CompiledSchemaData from the registered documents. newNode reserves nodes and queues them
// as jobs, which are then compiled off a work list, so nested schemas need no recursion here.
// memo_ gives each reference target one node, which lets a schema refer to itself through
// properties or items.
class Compiler {
 public:
  // Holds the resource map by reference; in the shown code a Compiler lives only inside one
  // SchemaCompiler::Compile call.
  Compiler(const std::map<std::string, jsonx::Value, std::less<>>& resources,
           std::string_view rootId)
      : resources_(resources), rootId_(rootId), d_(std::make_shared<CompiledSchemaData>()) {}

  base::Expected<std::shared_ptr<const CompiledSchemaData>> Run(std::string_view fragment) {
    // Every registered document is stored in the result, since compiled nodes keep string views
    // into them.
    for (const auto& [id, doc] : resources_) d_->documents.push_back(doc);
    std::string ref = "#" + std::string(fragment);
    // The root is resolved like a reference "#fragment" within rootId_; an empty fragment names
    // the whole document.
    auto root = target(rootId_, ref, "#");
    if (!root) return base::Unexpected(root.error());
    d_->root = *root;
    // Jobs come off the back; order does not matter, since each job writes only its own reserved
    // node and appends whole ranges. The first error ends compilation.
    while (!jobs_.empty()) {
      Job job = std::move(jobs_.back());
      jobs_.pop_back();
      ORVINTA_RETURN_IF_ERROR(compileNode(job));
    }
    // Runs only after every node exists, because the accepts of a reference or an anyOf depends on
    // its targets.
    ORVINTA_RETURN_IF_ERROR(computeAccepts());
    return std::shared_ptr<const CompiledSchemaData>(std::move(d_));
  }

 private:
  struct Job {
    jsonx::Value schema;
    uint32_t node;
    std::string resource;  // identifier of the resource the schema lies in
    std::string location;  // "#" + JSON pointer, for messages
  };

  // Reads like: plan: compiling schema "spec": "type" names an unknown type at #/properties/mark.
  base::Error fail(std::string_view what, std::string_view location) const {
    return base::Error("plan: compiling schema " + base::Quote(rootId_) + ": " + std::string(what) +
                       " at " + std::string(location));
  }

  // Appends an empty node now, so its index can be handed out before its schema is compiled;
  // locations_ grows alongside for cycle messages.
  uint32_t newNode(jsonx::Value schema, std::string resource, std::string location) {
    const uint32_t idx = static_cast<uint32_t>(d_->nodes.size());
    d_->nodes.emplace_back();
    locations_.push_back(location);
    jobs_.push_back({std::move(schema), idx, std::move(resource), std::move(location)});
    return idx;
  }

  // The node of a reference, compiling its target once.
  base::Expected<uint32_t> target(std::string_view resource, std::string_view ref,
                                  std::string_view location) {
    // Splits ref at "#": "other#/a" names pointer /a in resource other, "#/a" names /a in the
    // current resource, and "other" names the whole of other. The memo key uses the decoded
    // pointer, so two spellings of one target share a node, and a target already seen returns
    // before being resolved again.
    std::string_view id = resource;
    std::string_view fragment;
    if (size_t hash = ref.find('#'); hash != std::string_view::npos) {
      if (hash > 0) id = ref.substr(0, hash);
      fragment = ref.substr(hash + 1);
    } else if (!ref.empty()) {
      id = ref;
    }
    auto doc = resources_.find(id);
    if (doc == resources_.end()) {
      return base::Unexpected(fail("unresolvable reference " + base::Quote(ref), location));
    }
    std::string pointer = percentDecode(fragment);
    std::string key = std::string(id) + "#" + pointer;
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    std::optional<jsonx::Value> v = resolvePointer(doc->second, pointer);
    if (!v) return base::Unexpected(fail("unresolvable reference " + base::Quote(ref), location));
    uint32_t idx = newNode(*v, std::string(id), "#" + pointer);
    memo_.emplace(std::move(key), idx);
    return idx;
  }

  base::Expected<uint32_t> subschema(const Job& parent, const jsonx::Value& v,
                                     std::string_view path) {
    std::string location = parent.location + "/" + std::string(path);
    // A subschema must be an object or a boolean; its location extends the parent's by path, such
    // as #/properties/mark.
    if (!v.IsObject() && !v.IsBool()) {
      return base::Unexpected(fail("a schema must be an object or a boolean", location));
    }
    return newNode(v, parent.resource, std::move(location));
  }

  // A schema count: a non-negative whole number up to 1e15; 3 and 3.0 give 3, while -1 and 2.5
  // give nothing.
  static std::optional<int64_t> count(const jsonx::Value& v) {
    if (!v.IsNumber()) return std::nullopt;
    std::optional<double> d = jsonx::AsFloat(v);
    if (!d || *d < 0 || *d > 1e15 || std::floor(*d) != *d) return std::nullopt;
    return static_cast<int64_t>(*d);
  }

  base::Error badKeyword(const Job& job, std::string_view k, std::string_view what) const {
    return fail(base::Quote(k) + " " + std::string(what), job.location);
  }

  // ORs the bits of one type name into types; "number" sets both number bits, so "integer" beside
  // it changes nothing. Returns false for an unknown name.
  static bool addType(CNode& n, std::string_view name) {
    if (name == "null") {
      n.types |= kNullBit;
    } else if (name == "boolean") {
      n.types |= kBoolBit;
    } else if (name == "integer") {
      n.types |= kIntegerBit;
    } else if (name == "number") {
      n.types |= kNumberBits;
    } else if (name == "string") {
      n.types |= kStringBit;
    } else if (name == "array") {
      n.types |= kArrayBit;
    } else if (name == "object") {
      n.types |= kObjectBit;
    } else {
      return false;
    }
    return true;
  }

  base::Expected<void> compileType(const Job& job, std::string_view k, const jsonx::Value& v,
                                   CNode& n) {
    // Clears the all-kinds default so only the named types are admitted; an empty list is refused
    // instead of admitting nothing.
    n.types = 0;
    if (v.IsString()) {
      if (!addType(n, v.String())) {
        return base::Unexpected(badKeyword(job, k, "names an unknown type"));
      }
    } else if (v.IsArray() && v.Size() > 0) {
      for (const jsonx::Value& e : v.Elements()) {
        if (!e.IsString() || !addType(n, e.String())) {
          return base::Unexpected(badKeyword(job, k, "names an unknown type"));
        }
      }
    } else {
      return base::Unexpected(
          badKeyword(job, k, "must be a type name or a non-empty list of them"));
    }
    return {};
  }

  base::Expected<void> compileAnyOf(const Job& job, std::string_view k, const jsonx::Value& v,
                                    CNode& n) {
    if (!v.IsArray() || v.Size() == 0) {
      return base::Unexpected(badKeyword(job, k, "must be a non-empty list of schemas"));
    }
    // Compiles each branch to a node, then records them all as one contiguous anyOfs slice.
    std::vector<uint32_t> branches;
    size_t i = 0;
    for (const jsonx::Value& e : v.Elements()) {
      ORVINTA_ASSIGN_OR_RETURN(uint32_t b, subschema(job, e, "anyOf/" + std::to_string(i++)));
      branches.push_back(b);
    }
    n.anyOf = {static_cast<uint32_t>(d_->anyOfs.size()), static_cast<uint32_t>(branches.size())};
    d_->anyOfs.insert(d_->anyOfs.end(), branches.begin(), branches.end());
    return {};
  }

  base::Expected<void> compileProperties(const Job& job, std::string_view k, const jsonx::Value& v,
                                         CNode& n) {
    if (!v.IsObject()) return base::Unexpected(badKeyword(job, k, "must be an object of schemas"));
    // Each entry keeps its original position, so sorting by name leaves same-named entries in
    // document order and the loop below keeps the last.
    std::vector<std::pair<size_t, Prop>> props;
    for (const jsonx::Member& p : v.Members()) {
      ORVINTA_ASSIGN_OR_RETURN(uint32_t c,
                               subschema(job, p.value, "properties/" + escapePointerToken(p.key)));
      props.push_back({props.size(), Prop{p.key, c}});
    }
    std::sort(props.begin(), props.end(), [](const auto& a, const auto& b) {
      return a.second.name != b.second.name ? a.second.name < b.second.name : a.first < b.first;
    });
    // A repeated name: the last one counts, as a lenient reader keeps it.
    std::vector<Prop> unique;
    for (const auto& [i, p] : props) {
      if (!unique.empty() && unique.back().name == p.name) {
        unique.back() = p;
      } else {
        unique.push_back(p);
      }
    }
    n.props = {static_cast<uint32_t>(d_->props.size()), static_cast<uint32_t>(unique.size())};
    d_->props.insert(d_->props.end(), unique.begin(), unique.end());
    return {};
  }

  base::Expected<void> compileRequired(const Job& job, std::string_view k, const jsonx::Value& v,
                                       CNode& n) {
    // Required names are views into the schema document, appended as one contiguous slice; a
    // non-string entry stops compilation.
    if (!v.IsArray()) return base::Unexpected(badKeyword(job, k, "must be a list of names"));
    n.required.first = static_cast<uint32_t>(d_->required.size());
    for (const jsonx::Value& e : v.Elements()) {
      if (!e.IsString()) return base::Unexpected(badKeyword(job, k, "must be a list of names"));
      d_->required.push_back(e.String());
    }
    n.required.count = static_cast<uint32_t>(d_->required.size()) - n.required.first;
    return {};
  }

  // "enum" and "const" share one list of allowed values per node.
  base::Expected<void> compileEnum(const Job& job, std::string_view k, const jsonx::Value& v,
                                   CNode& n) {
    if (n.hasEnum) {
      return base::Unexpected(
          badKeyword(job, k, "cannot stand beside another \"enum\" or \"const\""));
    }
    n.hasEnum = true;
    n.enumVals.first = static_cast<uint32_t>(d_->enums.size());
    // "const" contributes its single value; "enum" must list at least one.
    if (k == "const") {
      d_->enums.push_back(v);
    } else {
      if (!v.IsArray() || v.Size() == 0) {
        return base::Unexpected(badKeyword(job, k, "must be a non-empty list"));
      }
      for (const jsonx::Value& e : v.Elements()) d_->enums.push_back(e);
    }
    n.enumVals.count = static_cast<uint32_t>(d_->enums.size()) - n.enumVals.first;
    return {};
  }

  base::Expected<void> compileBound(const Job& job, std::string_view k, const jsonx::Value& v,
                                    CNode& n) {
    // Bounds are inclusive: with "minimum": 0, the value 0 passes and -0.5 fails. A number AsFloat
    // cannot read is refused here.
    if (!v.IsNumber() || !jsonx::AsFloat(v)) {
      return base::Unexpected(badKeyword(job, k, "must be a number"));
    }
    const double d = *jsonx::AsFloat(v);
    if (k == "minimum") {
      n.hasMin = true;
      n.min = d;
      n.minText = v.NumberText();
    } else {
      n.hasMax = true;
      n.max = d;
      n.maxText = v.NumberText();
    }
    return {};
  }

  base::Expected<void> compileCount(const Job& job, std::string_view k, const jsonx::Value& v,
                                    CNode& n) {
    // Sets only the field of the keyword named by k; 0 is a valid count for each of them.
    std::optional<int64_t> c = count(v);
    if (!c) return base::Unexpected(badKeyword(job, k, "must be a non-negative integer"));
    if (k == "minItems") n.minItems = *c;
    if (k == "maxItems") n.maxItems = *c;
    if (k == "minProperties") n.minProps = *c;
    if (k == "minLength") n.minLen = *c;
    if (k == "maxLength") n.maxLen = *c;
    return {};
  }

  base::Expected<void> compileKeyword(const Job& job, std::string_view k, const jsonx::Value& v,
                                      CNode& n) {
    if (k == "type") return compileType(job, k, v, n);
    if (k == "anyOf") return compileAnyOf(job, k, v, n);
    if (k == "properties") return compileProperties(job, k, v, n);
    // Takes true (any member allowed), false (undeclared members refused) or a schema that
    // undeclared members must meet.
    if (k == "additionalProperties") {
      if (v.IsBool()) {
        n.additional = v.Bool() ? Additional::kAny : Additional::kNever;
      } else {
        ORVINTA_ASSIGN_OR_RETURN(n.additionalNode, subschema(job, v, "additionalProperties"));
        n.additional = Additional::kSchema;
      }
      return {};
    }
    if (k == "required") return compileRequired(job, k, v, n);
    if (k == "enum" || k == "const") return compileEnum(job, k, v, n);
    if (k == "items") {
      // "items" must be one schema applying to every element; the list form is refused.
      if (v.IsArray()) {
        return base::Unexpected(badKeyword(job, k, "as a list of schemas is not supported"));
      }
      ORVINTA_ASSIGN_OR_RETURN(n.items, subschema(job, v, "items"));
      return {};
    }
    if (k == "minimum" || k == "maximum") return compileBound(job, k, v, n);
    if (k == "minItems" || k == "maxItems" || k == "minProperties" || k == "minLength" ||
        k == "maxLength") {
      return compileCount(job, k, v, n);
    }
    // Listed keywords stop compilation, except "$id" on a node compiled at location "#": the top
    // of the Compile root, or of any resource referenced as a whole.
    if (std::find(kUnsupportedKeywords.begin(), kUnsupportedKeywords.end(), k) !=
            kUnsupportedKeywords.end() &&
        !(k == "$id" && job.location == "#")) {
      const std::string at = job.location + "/" + escapePointerToken(k);
      return base::Unexpected(fail("unsupported keyword " + base::Quote(k), at));
    }
    // Everything else is an annotation ("description", "format", ...) or
    // a word draft-07 does not define; neither asserts anything.
    return {};
  }

  base::Expected<void> compileNode(const Job& job) {
    // Fills the reserved node of one job. A boolean schema becomes kAny or kNever; a "$ref"
    // resolves against the job's own resource; any other object compiles member by member and
    // stops at the first keyword error.
    CNode n;
    const jsonx::Value& s = job.schema;
    if (s.IsBool()) {
      n.kind = s.Bool() ? NodeKind::kAny : NodeKind::kNever;
      d_->nodes[job.node] = n;
      return {};
    }
    if (std::optional<jsonx::Value> ref = s.Find("$ref")) {
      // Draft-07: the members beside "$ref" are ignored.
      if (!ref->IsString())
        return base::Unexpected(fail("\"$ref\" must be a string", job.location));
      ORVINTA_ASSIGN_OR_RETURN(n.ref, target(job.resource, ref->String(), job.location));
      n.kind = NodeKind::kRef;
      d_->nodes[job.node] = n;
      return {};
    }
    n.kind = NodeKind::kRule;
    for (const jsonx::Member& m : s.Members()) {
      ORVINTA_RETURN_IF_ERROR(compileKeyword(job, m.key, m.value, n));
    }
    d_->nodes[job.node] = n;
    return {};
  }

  // accepts of every node, following references and alternatives, which
  // must not loop back without a value being consumed.
  base::Expected<void> computeAccepts() {
    // Iterative depth-first walk over reference and anyOf edges only. "properties", "items" and
    // additional schemas are not followed, because they apply to a child value, so recursion
    // through them is allowed. A node's accepts is set after all its edges are done.
    std::vector<CNode>& nodes = d_->nodes;
    std::vector<uint8_t> state(nodes.size(), 0);  // 0 new, 1 open, 2 done
    struct Frame {
      uint32_t node;
      uint32_t next;  // next edge to follow
    };
    std::vector<Frame> stack;
    auto edges = [&](const CNode& n) -> uint32_t {
      // A reference has its target as its one edge, a rule node its anyOf branches, and a boolean
      // node none.
      if (n.kind == NodeKind::kRef) return 1;
      return n.kind == NodeKind::kRule ? n.anyOf.count : 0;
    };
    auto edge = [&](const CNode& n, uint32_t i) {
      return n.kind == NodeKind::kRef ? n.ref : d_->anyOfs[n.anyOf.first + i];
    };
    for (uint32_t start = 0; start < nodes.size(); ++start) {
      if (state[start] != 0) continue;
      stack.push_back({start, 0});
      state[start] = 1;
      while (!stack.empty()) {
        Frame& f = stack.back();
        CNode& n = nodes[f.node];
        if (f.next < edges(n)) {
          const uint32_t child = edge(n, f.next++);
          // A child still open is on the current path, which means a loop of references and
          // alternatives, such as A referring to B whose only branch refers back to A.
          if (state[child] == 1) {
            return base::Unexpected(
                fail("a reference cycle that consumes no value", locations_[child]));
          }
          if (state[child] == 0) {
            state[child] = 1;
            stack.push_back({child, 0});
          }
          continue;
        }
        switch (n.kind) {
          case NodeKind::kAny:
            n.accepts = kAllBits;
            break;
          case NodeKind::kNever:
            n.accepts = 0;
            break;
          case NodeKind::kRef:
            n.accepts = nodes[n.ref].accepts;
            break;
          case NodeKind::kRule: {
            // Type ["string","number"] with enum ["a", 1] gives string, integer and fraction
            // narrowed to string and integer, so 2.5 is refused by the mask alone.
            uint8_t a = n.types;
            if (n.hasEnum) {
              uint8_t kinds = 0;
              for (uint32_t i = 0; i < n.enumVals.count; ++i) {
                kinds |= kindOfValue(d_->enums[n.enumVals.first + i]);
              }
              a &= kinds;
            }
            if (n.anyOf.count > 0) {
              uint8_t any = 0;
              for (uint32_t i = 0; i < n.anyOf.count; ++i) any |= nodes[edge(n, i)].accepts;
              a &= any;
            }
            n.accepts = a;
            break;
          }
        }
        state[f.node] = 2;
        stack.pop_back();
      }
    }
    return {};
  }

  const std::map<std::string, jsonx::Value, std::less<>>& resources_;
  std::string rootId_;
  std::shared_ptr<CompiledSchemaData> d_;
  std::vector<Job> jobs_;
  std::vector<std::string> locations_;  // per node, for messages
  std::map<std::string, uint32_t, std::less<>> memo_;
};

}  // namespace

// Joins the faults with "; ". A path that is empty or starts with "[" gets rootName in front, so a
// fault on the root reads "spec: ..." while one on a member reads "mark: ...". Faults beyond the
// cap end the text as "; and N more".
std::string SchemaVerdict::Text(std::string_view rootName) const {
  std::string out;
  for (const SchemaFault& f : Faults) {
    if (!out.empty()) out += "; ";
    if (f.Path.empty() || f.Path.front() == '[') out += rootName;
    out += f.Path;
    out += ": ";
    out += f.Message;
  }
  if (More > 0) out += "; and " + std::to_string(More) + " more";
  return out;
}

SchemaVerdict CompiledSchema::Validate(const jsonx::Value& v) const {
  // A value too deep to flatten fails with one depth fault at its shallowest cut node and no other
  // checks. Otherwise the cheap walk decides, and only a refused value pays for the
  // fault-collecting walk, which starts with a fresh budget. Running out of budget in either walk
  // gives a single budget fault at the root.
  const ITree t = flatten(v);
  if (t.tooDeep != kNone) {
    return verdictOf(*d_, t, {Fault{.kind = FaultKind::kDepth, .at = t.tooDeep}});
  }
  Validator fast(*d_, t);
  if (fast.valid(d_->root, 0)) return {};
  if (fast.exhausted()) return verdictOf(*d_, t, {Fault{.kind = FaultKind::kBudget, .at = 0}});
  Validator slow(*d_, t);
  std::vector<Fault> faults;
  slow.collect(d_->root, 0, faults);
  if (slow.exhausted()) return verdictOf(*d_, t, {Fault{.kind = FaultKind::kBudget, .at = 0}});
  if (faults.empty()) {
    // Both walks apply the same rules; a value the first refuses has a fault.
    faults.push_back({.kind = FaultKind::kNever, .at = 0});
  }
  return verdictOf(*d_, t, faults);
}

bool CompiledSchema::Valid(const jsonx::Value& v) const {
  // Same verdict as Validate without messages: a value that is too deep, over budget or failing
  // gives false.
  const ITree t = flatten(v);
  if (t.tooDeep != kNone) return false;
  Validator fast(*d_, t);
  return fast.valid(d_->root, 0);
}

base::Expected<void> SchemaCompiler::AddResource(std::string_view id, jsonx::Value document) {
  // Registers one schema document under id. References and Compile name the id before "#", so it
  // must be non-empty, unused and free of "#".
  if (id.empty() || id.find('#') != std::string_view::npos) {
    return base::Unexpected("plan: schema identifier " + base::Quote(id) +
                            " must be non-empty and carry no fragment");
  }
  if (resources_.contains(id)) {
    return base::Unexpected("plan: schema " + base::Quote(id) + " is already added");
  }
  if (!document.IsObject() && !document.IsBool()) {
    return base::Unexpected("plan: schema " + base::Quote(id) +
                            " must be an object or a boolean, got " +
                            std::string(jsonx::KindName(document.Kind())));
  }
  resources_.emplace(std::string(id), std::move(document));
  return {};
}

base::Expected<CompiledSchema> SchemaCompiler::Compile(std::string_view ref) const {
  // Compiles the schema at ref, either "id" or "id#/pointer" such as "spec#/definitions/Mark";
  // references inside it resolve against the resource they appear in. Each call compiles anew with
  // its own Compiler.
  size_t hash = ref.find('#');
  std::string_view id = ref.substr(0, hash);
  std::string_view fragment =
      hash == std::string_view::npos ? std::string_view() : ref.substr(hash + 1);
  if (!resources_.contains(id)) {
    return base::Unexpected("plan: schema " + base::Quote(id) + " was not added");
  }
  Compiler c(resources_, id);
  ORVINTA_ASSIGN_OR_RETURN(std::shared_ptr<const internal::CompiledSchemaData> d, c.Run(fragment));
  return CompiledSchema(std::move(d));
}

}  // namespace orvinta::plan

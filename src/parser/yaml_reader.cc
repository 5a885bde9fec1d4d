#include "parser/yaml_reader.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/number.h"
#include "base/text.h"
#include "base/time.h"
#include "parser/internal/build.h"
#include "parser/internal/record_limits.h"
#include "parser/internal/yaml_tree.h"
#include "parser/parser.h"

namespace orvinta::parser {
namespace {

using internal::YamlKind;
using internal::YamlNode;
using internal::YamlStyle;
using internal::YamlTree;

constexpr std::string_view kYAMLPrefix = "parser: yaml: ";
// Merge sources nested deeper than this are refused (a mapping that merges
// itself would otherwise never end).
constexpr int kMaxMergeDepth = 64;
// The node budget per record: kBudgetFactor times the document's nodes plus
// kBudgetSlack.
constexpr size_t kBudgetFactor = 4;
constexpr size_t kBudgetSlack = 256;

base::Error yamlFail(std::string message) {
  return base::Error(std::string(kYAMLPrefix) + message);
}

std::string yamlElement(size_t index) { return "element " + std::to_string(index); }
std::string cellAt(size_t index, std::string_view key) {
  return yamlElement(index) + ", column " + base::Quote(key) + ": ";
}

// ---- Scalar resolution ----

enum class Tag : uint8_t { kNull, kBool, kInt, kFloat, kStr, kTimestamp, kBinary, kMerge, kOther };

Tag tagFromName(std::string_view t) {
  if (t == "!!null") return Tag::kNull;
  if (t == "!!bool") return Tag::kBool;
  if (t == "!!int") return Tag::kInt;
  if (t == "!!float") return Tag::kFloat;
  if (t == "!!str") return Tag::kStr;
  if (t == "!!timestamp") return Tag::kTimestamp;
  if (t == "!!binary") return Tag::kBinary;
  if (t == "!!merge") return Tag::kMerge;
  return Tag::kOther;
}

std::string_view tagName(Tag t) {
  switch (t) {
    case Tag::kNull:
      return "!!null";
    case Tag::kBool:
      return "!!bool";
    case Tag::kInt:
      return "!!int";
    case Tag::kFloat:
      return "!!float";
    case Tag::kStr:
      return "!!str";
    case Tag::kTimestamp:
      return "!!timestamp";
    case Tag::kBinary:
      return "!!binary";
    case Tag::kMerge:
      return "!!merge";
    case Tag::kOther:
      break;
  }
  return "!!str";
}

// What a scalar resolves to. Texts (kStr, kTimestamp, kMerge) are the
// scalar's own text.
struct Resolved {
  Tag tag = Tag::kStr;
  bool boolean = false;
  bool isUnsigned = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;

  static Resolved Of(Tag t) {
    Resolved r;
    r.tag = t;
    return r;
  }
  static Resolved Bool(bool b) {
    Resolved r = Of(Tag::kBool);
    r.boolean = b;
    return r;
  }
  static Resolved Float(double v) {
    Resolved r = Of(Tag::kFloat);
    r.f = v;
    return r;
  }
};

// The words a plain scalar resolves to by exact match.
std::optional<Resolved> resolveWord(std::string_view s) {
  static const std::unordered_map<std::string_view, Resolved> words = [] {
    std::unordered_map<std::string_view, Resolved> m;
    for (auto w : {"true", "True", "TRUE"}) m.emplace(w, Resolved::Bool(true));
    for (auto w : {"false", "False", "FALSE"}) m.emplace(w, Resolved::Bool(false));
    for (auto w : {"", "~", "null", "Null", "NULL"}) m.emplace(w, Resolved::Of(Tag::kNull));
    double nan = std::numeric_limits<double>::quiet_NaN();
    double inf = std::numeric_limits<double>::infinity();
    for (auto w : {".nan", ".NaN", ".NAN"}) m.emplace(w, Resolved::Float(nan));
    for (auto w : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) {
      m.emplace(w, Resolved::Float(inf));
    }
    for (auto w : {"-.inf", "-.Inf", "-.INF"}) m.emplace(w, Resolved::Float(-inf));
    m.emplace("<<", Resolved::Of(Tag::kMerge));
    return m;
  }();
  auto it = words.find(s);
  if (it == words.end()) return std::nullopt;
  return it->second;
}

// An unsigned integer with an optional base prefix: 0b, 0o, 0x (either
// letter case) or a bare leading 0 for octal; no sign.
std::optional<uint64_t> parseUnsignedPrefixed(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (base::IsASCIIDigit(c)) {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    uint64_t b = static_cast<uint64_t>(base);
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / b) {
      return std::nullopt;
    }
    v = v * b + static_cast<uint64_t>(d);
  }
  return v;
}

std::optional<int64_t> parseSignedPrefixed(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = parseUnsignedPrefixed(s);
  if (!u) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!neg) {
    if (*u > kMax) return std::nullopt;
    return static_cast<int64_t>(*u);
  }
  if (*u > kMax + 1) return std::nullopt;
  return *u == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*u);
}

// [-+]? ( \.[0-9]+ | [0-9]+(\.[0-9]*)? ) ([eE][-+]?[0-9]+)?
bool isYamlFloatForm(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < n && s[i] == '.') {
    ++i;
    size_t d = i;
    while (i < n && base::IsASCIIDigit(s[i])) ++i;
    if (i == d) return false;
  } else {
    size_t d = i;
    while (i < n && base::IsASCIIDigit(s[i])) ++i;
    if (i == d) return false;
    if (i < n && s[i] == '.') {
      ++i;
      while (i < n && base::IsASCIIDigit(s[i])) ++i;
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t d = i;
    while (i < n && base::IsASCIIDigit(s[i])) ++i;
    if (i == d) return false;
  }
  return i == n;
}

// A float literal of isYamlFloatForm (or a leading-dot form) as a double;
// nothing for a literal beyond the double range.
std::optional<double> parseYamlFloat(std::string_view s) {
  // "5." and "5.e3" are floats here; the shared parser wants a digit after
  // the point.
  size_t dot = s.find('.');
  if (dot != std::string_view::npos && (dot + 1 == s.size() || !base::IsASCIIDigit(s[dot + 1]))) {
    std::string fixed(s.substr(0, dot + 1));
    fixed += '0';
    fixed += s.substr(dot + 1);
    auto v = base::ParseFloat(fixed);
    if (!v) return std::nullopt;
    return *v;
  }
  auto v = base::ParseFloat(s);
  if (!v) return std::nullopt;
  return *v;
}

// Reads 1 or 2 digits (two when there are two).
bool readNum(std::string_view s, size_t& i, int& out) {
  if (i >= s.size() || !base::IsASCIIDigit(s[i])) return false;
  out = s[i++] - '0';
  if (i < s.size() && base::IsASCIIDigit(s[i])) out = out * 10 + (s[i++] - '0');
  return true;
}

// A date "YYYY-M-D" (month and day of one or two digits), alone, or followed
// by "T"/"t" and a time with a zone ("Z" or +hh:mm), or by a blank and a time
// without one; a time is H:M:S with one or two digits each and an optional
// fraction.
bool isYamlTimestamp(std::string_view s) {
  if (s.size() < 5) return false;
  for (size_t k = 0; k < 4; ++k) {
    if (!base::IsASCIIDigit(s[k])) return false;
  }
  if (s[4] != '-') return false;
  int64_t year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  size_t i = 5;
  int month = 0, day = 0;
  if (!readNum(s, i, month) || i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!readNum(s, i, day)) return false;
  if (month < 1 || month > 12 || day < 1 || day > base::DaysInMonth(year, month)) return false;
  if (i == s.size()) return true;
  char sep = s[i++];
  bool zoned = sep == 'T' || sep == 't';
  if (!zoned && sep != ' ') return false;
  int hour = 0, minute = 0, second = 0;
  if (!readNum(s, i, hour) || i >= s.size() || s[i++] != ':') return false;
  if (!readNum(s, i, minute) || i >= s.size() || s[i++] != ':') return false;
  if (!readNum(s, i, second)) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && base::IsASCIIDigit(s[i + 1])) {
    ++i;
    while (i < s.size() && base::IsASCIIDigit(s[i])) ++i;
  }
  if (!zoned) return i == s.size();
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  if (s.size() - i != 6 || (s[i] != '+' && s[i] != '-') || s[i + 3] != ':') return false;
  return base::IsASCIIDigit(s[i + 1]) && base::IsASCIIDigit(s[i + 2]) &&
         base::IsASCIIDigit(s[i + 4]) && base::IsASCIIDigit(s[i + 5]);
}

// The value of a plain scalar by its content. Timestamps are recognised only
// for untagged (or timestamp-tagged) scalars.
Resolved resolvePlain(std::string_view s, bool timestamps) {
  char hint = 0;
  if (s.empty()) {
    hint = 'N';
  } else {
    char c = s[0];
    if (c == '+' || c == '-') {
      hint = 'S';
    } else if (base::IsASCIIDigit(c)) {
      hint = 'D';
    } else if (c == '.') {
      hint = '.';
    } else if (std::string_view("yYnNtTfFoO~<").find(c) != std::string_view::npos) {
      hint = 'M';
    }
  }
  if (hint == 0) return Resolved::Of(Tag::kStr);
  if (auto w = resolveWord(s)) return *w;
  if (hint == '.') {
    if (auto f = parseYamlFloat(s); f && isYamlFloatForm(s)) return Resolved::Float(*f);
  } else if (hint == 'D' || hint == 'S') {
    if (timestamps && isYamlTimestamp(s)) return Resolved::Of(Tag::kTimestamp);
    std::string buf;
    std::string_view plain = s;
    if (s.find('_') != std::string_view::npos) {
      for (char c : s) {
        if (c != '_') buf += c;
      }
      plain = buf;
    }
    if (auto i = parseSignedPrefixed(plain)) {
      Resolved r = Resolved::Of(Tag::kInt);
      r.i = *i;
      return r;
    }
    if (auto u = parseUnsignedPrefixed(plain)) {
      Resolved r = Resolved::Of(Tag::kInt);
      r.isUnsigned = true;
      r.u = *u;
      return r;
    }
    if (isYamlFloatForm(plain)) {
      if (auto f = parseYamlFloat(plain)) return Resolved::Float(*f);
    }
  }
  return Resolved::Of(Tag::kStr);
}

// The tag a scalar node stands under: its explicit tag, "!!str" for a quoted
// or block scalar, else the tag its content resolves to.
Tag scalarTag(const YamlTree& tree, const YamlNode& n) {
  std::string_view explicitTag = tree.Tag(n);
  if (!explicitTag.empty()) return tagFromName(explicitTag);
  if (n.style != YamlStyle::kPlain) return Tag::kStr;
  return resolvePlain(tree.Text(n), true).tag;
}

std::optional<std::string> decodeBase64(std::string_view s) {
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (base::IsASCIIDigit(c)) return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string in;
  in.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n') in += c;
  }
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t q = 0; q < in.size(); q += 4) {
    bool last = q + 4 == in.size();
    int pad = 0;
    if (last && in[q + 3] == '=') pad = in[q + 2] == '=' ? 2 : 1;
    uint32_t bits = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = 0;
      if (k < 4 - static_cast<size_t>(pad)) {
        v = sextet(in[q + k]);
        if (v < 0) return std::nullopt;
      }
      bits = bits << 6 | static_cast<uint32_t>(v);
    }
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>(bits >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

RawValue fromResolved(const Resolved& r, std::string_view text, RawRows& keep) {
  switch (r.tag) {
    case Tag::kNull:
      return RawValue::Missing();
    case Tag::kBool:
      return RawValue::Bool(r.boolean);
    case Tag::kInt:
      if (r.isUnsigned) return RawValue::Other(keep.Keep(std::to_string(r.u)));
      return RawValue::Int(r.i);
    case Tag::kFloat:
      return RawValue::Float(r.f);
    default:
      return RawValue::Text(text);
  }
}

// Converts one scalar into a raw value by its explicit tag or its content.
// Fails when an explicit tag does not fit the text.
base::Expected<RawValue> convertScalar(const YamlTree& tree, const YamlNode& n, Tag tag,
                                       RawRows& keep) {
  std::string_view text = tree.Text(n);
  std::string_view explicitTag = tree.Tag(n);
  if (explicitTag.empty()) {
    if (n.style != YamlStyle::kPlain) return RawValue::Text(text);
    return fromResolved(resolvePlain(text, true), text, keep);
  }
  switch (tag) {
    case Tag::kNull:
      return RawValue::Missing();
    case Tag::kBinary: {
      auto bytes = decodeBase64(text);
      if (!bytes) return base::Unexpected("!!binary value contains invalid base64 data");
      return RawValue::Text(keep.Keep(*bytes));
    }
    case Tag::kBool:
    case Tag::kInt:
    case Tag::kFloat: {
      Resolved r = resolvePlain(text, false);
      if (r.tag == tag) return fromResolved(r, text, keep);
      if (tag == Tag::kFloat && r.tag == Tag::kInt && !r.isUnsigned) {
        return RawValue::Float(static_cast<double>(r.i));
      }
      return base::Unexpected("cannot read " + std::string(tagName(r.tag)) + " " +
                              base::Quote(text) + " as " + std::string(explicitTag));
    }
    default:
      return RawValue::Text(text);
  }
}

// An optional sign, a digit, then digits and underscores.
bool isYamlInteger(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !base::IsASCIIDigit(s[i])) return false;
  for (++i; i < s.size(); ++i) {
    if (!base::IsASCIIDigit(s[i]) && s[i] != '_') return false;
  }
  return true;
}

// ---- Records ----

struct Entry {
  std::string_view key;
  RawValue value;
  bool explicitHere = false;  // an explicit key of the mapping being flattened
};

// Keys with their values in order; lookups switch to a hash index once the
// record is large.
class Record {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  size_t find(std::string_view key) const {
    if (!index_.empty()) {
      auto it = index_.find(key);
      return it == index_.end() ? npos : it->second;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].key == key) return i;
    }
    return npos;
  }
  void append(std::string_view key, RawValue v, bool explicitHere) {
    entries.push_back(Entry{key, v, explicitHere});
    if (!index_.empty()) {
      index_.emplace(key, entries.size() - 1);
    } else if (entries.size() > kLinear) {
      for (size_t i = 0; i < entries.size(); ++i) index_.emplace(entries[i].key, i);
    }
  }

  std::vector<Entry> entries;

 private:
  static constexpr size_t kLinear = 16;
  std::unordered_map<std::string_view, size_t> index_;
};

class RecordReader {
 public:
  RecordReader(const YamlTree& tree, size_t budget, size_t maxCells, RawRows& keep)
      : tree_(tree), budget_(budget), maxCells_(maxCells), keep_(keep) {}

  // The keys and values of root item `item` (number `index`), aliases
  // followed; a null item gives an empty record. A record of more than
  // maxKeys keys makes the table too large, and merges are refused as soon
  // as their expansion passes that.
  base::Expected<void> read(size_t item, size_t index, size_t maxKeys, Record& out) {
    size_t id = tree_.Follow(item);
    const YamlNode& n = tree_.Node(id);
    if (n.kind == YamlKind::kScalar && scalarTag(tree_, n) == Tag::kNull) return {};
    if (n.kind == YamlKind::kMapping) {
      size_t count = 0;
      maxKeys_ = maxKeys;
      return flatten(id, index, 0, count, out);
    }
    return base::Unexpected(yamlFail(yamlElement(index) + ": expected mapping, got " +
                                     (n.kind == YamlKind::kSequence ? "sequence" : "scalar")));
  }

 private:
  base::Error nestingError(size_t index) const {
    return yamlFail(yamlElement(index) + ": merge nesting deeper than " +
                    std::to_string(kMaxMergeDepth) + " levels (cyclic anchors?)");
  }

  base::Error tooLarge() const { return yamlFail(internal::recordCellsMessage(maxCells_)); }

  // Keys of a mapping with its merge keys resolved: explicit keys in place,
  // merged keys after the keys before the merge, earlier sources first.
  // Every mapping visited adds its children to count, which must stay within
  // the budget. Merges recurse at most kMaxMergeDepth levels. Every key of a
  // merge source ends up in the record, so no mapping at any level may grow
  // past maxKeys_ while merges expand.
  base::Expected<void> flatten(size_t id, size_t index, int depth, size_t& count, Record& out) {
    if (depth > kMaxMergeDepth) return base::Unexpected(nestingError(index));
    const YamlNode& m = tree_.Node(id);
    count += m.b;
    if (count > budget_) {
      return base::Unexpected(
          yamlFail(yamlElement(index) + ": merge expansion exceeds the document budget (" +
                   std::to_string(budget_) + " nodes) — check anchors reused via merge keys"));
    }
    auto kids = tree_.Children(m);
    for (size_t i = 0; i + 1 < kids.size(); i += 2) {
      const YamlNode& k = tree_.Node(tree_.Follow(kids[i]));
      size_t v = kids[i + 1];
      if (k.kind == YamlKind::kScalar && scalarTag(tree_, k) == Tag::kMerge) {
        std::vector<size_t> sources;
        ORVINTA_RETURN_IF_ERROR(mergeSources(v, index, depth, sources));
        for (size_t s : sources) {
          Record sub;
          ORVINTA_RETURN_IF_ERROR(flatten(s, index, depth + 1, count, sub));
          for (const Entry& e : sub.entries) {
            if (out.find(e.key) != Record::npos) continue;
            if (out.entries.size() >= maxKeys_) return base::Unexpected(tooLarge());
            out.append(e.key, e.value, false);
          }
        }
        continue;
      }
      std::string_view name = k.kind == YamlKind::kScalar ? tree_.Text(k) : std::string_view();
      if (name.empty()) {
        return base::Unexpected(yamlFail(yamlElement(index) + ": empty or null column name"));
      }
      size_t pos = out.find(name);
      if (pos != Record::npos && out.entries[pos].explicitHere) {
        return base::Unexpected(
            yamlFail(yamlElement(index) + ": duplicate key " + base::Quote(name)));
      }
      ORVINTA_ASSIGN_OR_RETURN(RawValue value, decode(v, index, name));
      if (pos == Record::npos) {
        // A record's own keys cost input bytes; only what merges bring in can
        // outgrow the input.
        if (depth > 0 && out.entries.size() >= maxKeys_) return base::Unexpected(tooLarge());
        out.append(name, value, true);
      } else {
        out.entries[pos].value = value;
        out.entries[pos].explicitHere = true;
      }
    }
    return {};
  }

  base::Expected<void> mergeSources(size_t value, size_t index, int depth,
                                    std::vector<size_t>& out) {
    if (depth > kMaxMergeDepth) return base::Unexpected(nestingError(index));
    size_t id = tree_.Follow(value);
    const YamlNode& n = tree_.Node(id);
    if (n.kind == YamlKind::kMapping) {
      out.push_back(id);
      return {};
    }
    if (n.kind == YamlKind::kSequence) {
      for (size_t item : tree_.Children(n)) {
        size_t s = tree_.Follow(item);
        if (tree_.Node(s).kind != YamlKind::kMapping) {
          return base::Unexpected(
              yamlFail(yamlElement(index) + ": merge sequence must contain mappings only"));
        }
        out.push_back(s);
      }
      return {};
    }
    return base::Unexpected(yamlFail(yamlElement(index) +
                                     ": unsupported merge value: expected mapping or sequence of "
                                     "mappings"));
  }

  // The raw value of one record value, aliases followed first (so an alias of
  // a timestamp gives the timestamp's text, not the alias's name).
  base::Expected<RawValue> decode(size_t value, size_t index, std::string_view key) {
    const YamlNode& n = tree_.Node(tree_.Follow(value));
    if (n.kind == YamlKind::kSequence) {
      return base::Unexpected(yamlFail(cellAt(index, key) +
                                       "sequence value is not supported — flatten the data first"));
    }
    if (n.kind == YamlKind::kMapping) {
      auto kids = tree_.Children(n);
      for (size_t i = 0; i < kids.size(); i += 2) {
        const YamlNode& k = tree_.Node(tree_.Follow(kids[i]));
        Tag t = k.kind == YamlKind::kScalar ? scalarTag(tree_, k) : Tag::kOther;
        if (t != Tag::kStr && t != Tag::kMerge) {
          return base::Unexpected(
              yamlFail(cellAt(index, key) + "unsupported value type mapping with non-text keys"));
        }
      }
      return base::Unexpected(yamlFail(
          cellAt(index, key) + "nested mapping value is not supported — flatten the data first"));
    }
    Tag tag = scalarTag(tree_, n);
    std::string_view text = tree_.Text(n);
    if (tag == Tag::kTimestamp) return RawValue::Text(text);
    auto v = convertScalar(tree_, n, tag, keep_);
    if (!v)
      return base::Unexpected(
          base::WithPrefix(std::string(kYAMLPrefix) + cellAt(index, key), v.error()));
    if (tag == Tag::kFloat && isYamlInteger(text)) {
      return base::Unexpected(
          yamlFail(cellAt(index, key) + "integer " + std::string(text) +
                   " is out of the 64-bit range — keep it quoted to preserve the "
                   "exact value"));
    }
    return *v;
  }

  const YamlTree& tree_;
  size_t budget_;
  size_t maxCells_;
  size_t maxKeys_ = 0;
  RawRows& keep_;
};

base::Error yamlEmptyInput() { return base::WithPrefix(kYAMLPrefix, ErrEmptyInput()); }

}  // namespace

base::Expected<Table> parseYAML(std::string_view input) {
  internal::YamlReader reader(input);
  YamlTree tree;
  auto first = reader.ReadDocument(tree);
  if (!first) return base::Unexpected(base::WithPrefix(kYAMLPrefix, first.error()));
  if (!*first) return base::Unexpected(yamlEmptyInput());
  {
    YamlTree next;
    auto more = reader.ReadDocument(next);
    if (!more) return base::Unexpected(base::WithPrefix(kYAMLPrefix, more.error()));
    if (*more) {
      return base::Unexpected(yamlFail(
          "multi-document YAML is not supported — merge the documents into one or split the file "
          "(#81)"));
    }
  }
  if (tree.Size() == 0) return base::Unexpected(yamlEmptyInput());
  const YamlNode& root = tree.Node(0);
  // "---" with nothing after it holds no node at all.
  if (root.kind == YamlKind::kScalar && root.style == YamlStyle::kPlain && root.b == 0 &&
      tree.Tag(root).empty()) {
    return base::Unexpected(yamlEmptyInput());
  }
  if (root.kind != YamlKind::kSequence) {
    return base::Unexpected(yamlFail("expected sequence of mappings"));
  }
  auto items = tree.Children(root);
  if (items.empty()) return base::Unexpected(yamlEmptyInput());

  const size_t budget = kBudgetFactor * tree.Size() + kBudgetSlack;
  const size_t maxCells = internal::maxRecordCells(input.size());
  RawRows rows;
  rows.Reserve(items.size(), 0);
  RecordReader records(tree, budget, maxCells, rows);
  std::vector<std::string> names;
  std::unordered_map<std::string_view, size_t> columns;
  std::vector<RawValue> scratch;
  size_t cells = 0;
  // Each key of a record is a column of every row, and a row stores a cell
  // for each of its keys at least: past either bound the table is too large.
  const size_t maxKeysPerRecord = maxCells / items.size();
  for (size_t index = 0; index < items.size(); ++index) {
    Record rec;
    ORVINTA_RETURN_IF_ERROR(
        records.read(items[index], index, std::min(maxKeysPerRecord, maxCells - cells), rec));
    rows.BeginRow();
    if (rec.entries.empty()) continue;
    size_t width = 0;
    for (const Entry& e : rec.entries) {
      auto [it, added] = columns.try_emplace(e.key, names.size());
      if (added) {
        names.emplace_back(e.key);
        scratch.push_back(RawValue::Missing());
      }
      scratch[it->second] = e.value;
      width = std::max(width, it->second + 1);
    }
    cells += width;
    if (cells > maxCells) return base::Unexpected(yamlFail(internal::recordCellsMessage(maxCells)));
    for (size_t c = 0; c < width; ++c) rows.Append(scratch[c]);
    for (const Entry& e : rec.entries) scratch[columns.find(e.key)->second] = RawValue::Missing();
  }
  if (names.empty()) {
    return base::Unexpected(yamlFail("no columns: every record is empty or null"));
  }
  if (names.size() > maxCells / items.size()) {
    return base::Unexpected(yamlFail(internal::recordCellsMessage(maxCells)));
  }
  auto table = buildTable(std::move(names), rows, tree.Texts());
  if (!table) return base::Unexpected(base::WithPrefix(kYAMLPrefix, table.error()));
  return table;
}

}  // namespace orvinta::parser

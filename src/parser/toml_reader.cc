#include "parser/toml_reader.h"

#include <toml++/toml.h>

#include <algorithm>
#include <exception>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "base/utf8.h"
#include "parser/internal/build.h"
#include "parser/internal/record_limits.h"
#include "parser/parser.h"

namespace orvinta::parser {
namespace {

constexpr std::string_view kTOMLPrefix = "parser: toml: ";
// The decoder builds and frees its tree recursively, so the nesting a
// document can ask for is bounded before decoding.
constexpr size_t kMaxDepth = 256;

base::Error tomlFail(std::string message) {
  return base::Error(std::string(kTOMLPrefix) + message);
}

// ---- Nesting bound ----

// An upper bound on the depth of the tree a document makes (the root at 0),
// found by a lexical pass: table headers count two levels per key segment
// (a segment may name an array of tables and its last element), dotted keys
// one per segment, and every inline array and table one. Returns the line
// where the depth first exceeds kMaxDepth, or 0.
class DepthScan {
 public:
  explicit DepthScan(std::string_view s) : s_(s) {}

  size_t run() {
    while (i_ < s_.size() && tooDeepLine_ == 0) {
      skipSpace();
      if (i_ >= s_.size()) break;
      if (s_[i_] == '[') {
        header();
      } else {
        size_t at = i_;
        size_t segs = keyPath();
        skipBlanks();
        if (i_ < s_.size() && s_[i_] == '=') {
          ++i_;
          value(header_ + segs);
        }
        if (i_ == at) ++i_;  // not TOML; the decoder reports it
      }
    }
    return tooDeepLine_;
  }

 private:
  void note(size_t depth) {
    if (depth > kMaxDepth && tooDeepLine_ == 0) tooDeepLine_ = line_;
  }
  void skipBlanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  // Blanks, line breaks and comments, as arrays allow between elements.
  void skipSpace() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        ++line_;
        ++i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '#') {
        skipComment();
      } else {
        break;
      }
    }
  }
  void skipComment() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }
  // A string at i_ (basic, literal, or either multi-line form).
  void skipString() {
    char q = s_[i_];
    bool escapes = q == '"';
    if (s_.substr(i_, 3) == std::string(3, q)) {
      i_ += 3;
      while (i_ < s_.size()) {
        char c = s_[i_];
        if (escapes && c == '\\') {
          if (i_ + 1 < s_.size() && s_[i_ + 1] == '\n') ++line_;
          i_ += 2;
          continue;
        }
        if (c == '\n') ++line_;
        if (c == q && s_.substr(i_, 3) == std::string(3, q)) {
          i_ += 3;
          // Up to two more quotes belong to the content.
          while (i_ < s_.size() && s_[i_] == q) ++i_;
          return;
        }
        ++i_;
      }
      return;
    }
    ++i_;
    while (i_ < s_.size() && s_[i_] != '\n') {
      char c = s_[i_];
      if (escapes && c == '\\') {
        i_ += 2;
        continue;
      }
      ++i_;
      if (c == q) return;
    }
  }
  // A dotted key at i_; returns its number of segments.
  size_t keyPath() {
    size_t segs = 1;
    for (;;) {
      skipBlanks();
      if (i_ < s_.size() && (s_[i_] == '"' || s_[i_] == '\'')) {
        skipString();
      } else {
        while (i_ < s_.size()) {
          char c = s_[i_];
          if (c == '.' || c == '=' || c == ']' || c == '[' || c == '{' || c == '}' || c == ',' ||
              c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '#' || c == '"' ||
              c == '\'') {
            break;
          }
          ++i_;
        }
      }
      skipBlanks();
      if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        ++segs;
        continue;
      }
      return segs;
    }
  }
  void header() {
    ++i_;
    bool arrayOfTables = i_ < s_.size() && s_[i_] == '[';
    if (arrayOfTables) ++i_;
    size_t segs = keyPath();
    header_ = 2 * segs + (arrayOfTables ? 1 : 0);
    note(header_);
    while (i_ < s_.size() && s_[i_] == ']') ++i_;
  }
  // A value whose node lies at the given depth, with everything nested in it.
  void value(size_t depth) {
    struct Frame {
      bool table;
      size_t depth;
    };
    std::vector<Frame> open;
    for (;;) {
      // One value at depth.
      open.empty() ? skipBlanks() : skipSpace();
      if (i_ >= s_.size()) return;
      note(depth);
      if (tooDeepLine_ != 0) return;
      char c = s_[i_];
      if (c == '[' || c == '{') {
        open.push_back(Frame{c == '{', depth});
        ++i_;
        if (!nextInContainer(open, depth)) return;
        continue;
      }
      if (c == '"' || c == '\'') {
        skipString();
      } else {
        size_t at = i_;
        while (i_ < s_.size()) {
          char d = s_[i_];
          if (d == ',' || d == ']' || d == '}' || d == '#' || d == '\n' || d == '\r' || d == '[' ||
              d == '{' || d == '"' || d == '\'') {
            break;
          }
          ++i_;
        }
        if (i_ == at && open.empty()) return;
      }
      // After a value: close containers, or move to the next element.
      if (open.empty()) return;
      // After an element or member: separators and closers up to the next
      // value, or the end of the outermost container.
      if (!nextInContainer(open, depth)) return;
    }
  }
  // Positions at the next element of the innermost container: an array
  // element, or a member's key and its "=". False when the value is done.
  template <class Frames>
  bool nextInContainer(Frames& open, size_t& depth) {
    for (;;) {
      skipSpace();
      if (i_ >= s_.size()) return false;
      char c = s_[i_];
      if (c == ']' || c == '}') {
        ++i_;
        open.pop_back();
        if (open.empty()) return false;
        continue;
      }
      if (c == ',') {
        ++i_;
        continue;
      }
      const auto& top = open.back();
      if (!top.table) {
        depth = top.depth + 1;
        return true;
      }
      size_t at = i_;
      size_t segs = keyPath();
      skipBlanks();
      if (i_ < s_.size() && s_[i_] == '=') ++i_;
      if (i_ == at) ++i_;
      depth = top.depth + segs;
      return true;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  size_t line_ = 1;
  size_t header_ = 0;
  size_t tooDeepLine_ = 0;
};

// ---- Source positions ----

// Maps the decoder's positions (1-based line, column in characters) to byte
// offsets of the input.
class SourceText {
 public:
  explicit SourceText(std::string_view s) : s_(s) {
    size_t start = s.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    lines_.push_back(start);
    for (size_t i = start; i < s.size(); ++i) {
      if (s[i] == '\n') lines_.push_back(i + 1);
    }
  }
  // The input from the given position on; empty when it lies outside.
  std::string_view from(const toml::source_position& p) const {
    if (p.line == 0 || p.line > lines_.size()) return {};
    size_t pos = lines_[p.line - 1];
    for (size_t col = 1; col < p.column && pos < s_.size(); ++col) {
      pos += static_cast<size_t>(std::max(1, base::DecodeRune(s_, pos).size));
    }
    return s_.substr(std::min(pos, s_.size()));
  }

 private:
  std::string_view s_;
  std::vector<size_t> lines_;
};

// True when the offset date-time written at text ends in "Z" (or "z")
// rather than a numeric offset.
bool writtenAsZulu(std::string_view text) {
  // The date, the separator, then the time up to its zone.
  size_t i = std::min<size_t>(11, text.size());
  while (i < text.size() &&
         ((text[i] >= '0' && text[i] <= '9') || text[i] == ':' || text[i] == '.')) {
    ++i;
  }
  return i < text.size() && (text[i] == 'Z' || text[i] == 'z');
}

// ---- Values ----

std::string_view tomlKind(const toml::node* v) {
  if (v == nullptr) return "empty value";
  switch (v->type()) {
    case toml::node_type::integer:
    case toml::node_type::floating_point:
      return "number";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::table:
      return "table";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    default:
      return "value";
  }
}

// An array made by "[[…]]" headers rather than written inline.
bool isArrayOfTables(const toml::array& a) {
  if (a.empty()) return false;
  for (const toml::node& e : a) {
    const toml::table* t = e.as_table();
    if (t == nullptr || t->is_inline()) return false;
  }
  return true;
}

class CellReader {
 public:
  CellReader(const SourceText& src, RawRows& rows) : src_(src), rows_(rows) {}

  base::Expected<RawValue> cell(const toml::node* v, size_t index, std::string_view key) {
    if (v == nullptr) return RawValue::Missing();
    auto refuse = [&](std::string_view what) {
      return base::Unexpected(tomlFail("rows[" + std::to_string(index) + "], column " +
                                       base::Quote(key) + ": " + std::string(what)));
    };
    switch (v->type()) {
      case toml::node_type::integer:
        return RawValue::Int(v->as_integer()->get());
      case toml::node_type::floating_point:
        return RawValue::Float(v->as_floating_point()->get());
      case toml::node_type::boolean:
        return RawValue::Bool(v->as_boolean()->get());
      case toml::node_type::string:
        return RawValue::Text(v->as_string()->get());
      case toml::node_type::table:
        return refuse("nested table value is not supported — flatten the data first");
      case toml::node_type::time:
        return refuse("local time without a date is not supported — use a full datetime");
      case toml::node_type::date: {
        const toml::date& d = v->as_date()->get();
        return RawValue::Time(rows_.KeepTime(
            base::Time::FromCivil(d.year, d.month, d.day, 0, 0, 0, 0, 0, "date-local")));
      }
      case toml::node_type::date_time: {
        const toml::date_time& dt = v->as_date_time()->get();
        int32_t offset = 0;
        std::string zone = "datetime-local";
        if (dt.offset) {
          offset = dt.offset->minutes * 60;
          zone = offset == 0 && writtenAsZulu(src_.from(v->source().begin)) ? "UTC" : "";
        }
        return RawValue::Time(rows_.KeepTime(base::Time::FromCivil(
            dt.date.year, dt.date.month, dt.date.day, dt.time.hour, dt.time.minute, dt.time.second,
            static_cast<int32_t>(dt.time.nanosecond), offset, std::move(zone))));
      }
      case toml::node_type::array:
        if (isArrayOfTables(*v->as_array()))
          return refuse("unsupported value type array of tables");
        return refuse("array value is not supported — flatten the data first");
      default:
        return refuse("unsupported value type " + std::string(tomlKind(v)));
    }
  }

 private:
  const SourceText& src_;
  RawRows& rows_;
};

bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

std::string decodeError(const toml::parse_error& e) {
  std::string msg(e.description());
  const toml::source_position& p = e.source().begin;
  if (p.line > 0) {
    msg += " (line " + std::to_string(p.line) + ", column " + std::to_string(p.column) + ")";
  }
  return msg;
}

}  // namespace

base::Expected<Table> parseTOML(std::string_view input) {
  if (size_t line = DepthScan(input).run(); line != 0) {
    return base::Unexpected(tomlFail("line " + std::to_string(line) +
                                     ": tables and values nested deeper than " +
                                     std::to_string(kMaxDepth) + " levels"));
  }
  toml::table doc;
  try {
    doc = toml::parse(input);
  } catch (const toml::parse_error& e) {
    return base::Unexpected(tomlFail(decodeError(e)));
  } catch (const std::exception& e) {
    return base::Unexpected(tomlFail(e.what()));
  }
  if (doc.empty()) return base::Unexpected(base::WithPrefix(kTOMLPrefix, ErrEmptyInput()));

  // The first root key in document order other than "rows".
  const toml::key* stray = nullptr;
  for (const auto& [k, v] : doc) {
    if (k.str() == "rows") continue;
    if (stray == nullptr || before(k.source().begin, stray->source().begin)) stray = &k;
  }
  if (stray != nullptr) {
    return base::Unexpected(tomlFail("root key " + base::Quote(stray->str()) +
                                     " is not supported — records must be under [[rows]] or rows = "
                                     "[{…}] (ADR-0036)"));
  }

  const toml::array* list = doc["rows"].as_array();
  if (list == nullptr) {
    return base::Unexpected(tomlFail(
        base::Quote("rows") + " must be an array of tables ([[rows]] or rows = [{…}]), got " +
        std::string(tomlKind(doc.get("rows")))));
  }
  std::vector<const toml::table*> records;
  records.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const toml::node* e = list->get(i);
    const toml::table* t = e->as_table();
    if (t == nullptr) {
      return base::Unexpected(tomlFail("rows[" + std::to_string(i) +
                                       "]: expected inline table, got " +
                                       std::string(tomlKind(e))));
    }
    records.push_back(t);
  }
  if (records.empty()) return base::Unexpected(base::WithPrefix(kTOMLPrefix, ErrEmptyInput()));

  // Columns: the records' keys in document order. The decoder keeps keys
  // sorted, so each record's keys are put back in source order.
  std::vector<std::string> names;
  std::unordered_map<std::string_view, size_t> columns;
  std::vector<const toml::key*> keys;
  for (const toml::table* t : records) {
    keys.clear();
    for (const auto& [k, v] : *t) keys.push_back(&k);
    std::sort(keys.begin(), keys.end(), [](const toml::key* a, const toml::key* b) {
      return before(a->source().begin, b->source().begin);
    });
    for (const toml::key* k : keys) {
      if (columns.try_emplace(k->str(), names.size()).second) names.emplace_back(k->str());
    }
  }
  const size_t maxCells = internal::maxRecordCells(input.size());
  if (!names.empty() && names.size() > maxCells / records.size()) {
    return base::Unexpected(tomlFail(internal::recordCellsMessage(maxCells)));
  }

  SourceText src(input);
  RawRows rows;
  rows.Reserve(records.size(), records.size() * names.size());
  CellReader cells(src, rows);
  for (size_t r = 0; r < records.size(); ++r) {
    rows.BeginRow();
    size_t width = 0;
    for (const auto& [k, v] : *records[r]) width = std::max(width, columns[k.str()] + 1);
    for (size_t c = 0; c < width; ++c) {
      ORVINTA_ASSIGN_OR_RETURN(RawValue value, cells.cell(records[r]->get(names[c]), r, names[c]));
      rows.Append(value);
    }
  }
  if (names.empty()) return base::Unexpected(tomlFail("no columns: every record is empty"));

  auto table = buildTable(std::move(names), rows);
  if (!table) return base::Unexpected(base::WithPrefix(kTOMLPrefix, table.error()));
  return table;
}

}  // namespace orvinta::parser

#include "parser/json_reader.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "jsonx/token.h"
#include "parser/internal/build.h"
#include "parser/internal/record_limits.h"
#include "parser/parser.h"

namespace orvinta::parser {
namespace {

using jsonx::Token;
using jsonx::TokenKind;

constexpr std::string_view kPrefix = "parser: json: ";
constexpr std::string_view kNestedObject =
    "nested object value is not supported — flatten the data first";
constexpr std::string_view kNestedArray = "array value is not supported — flatten the data first";

base::Error fail(std::string message) { return base::Error(std::string(kPrefix) + message); }
base::Error emptyInput() { return base::WithPrefix(kPrefix, ErrEmptyInput()); }

std::string element(size_t i) { return "element " + std::to_string(i); }

// The word for a value that starts with token t.
std::string_view kindWord(TokenKind k) {
  switch (k) {
    case TokenKind::kString:
    case TokenKind::kKey:
      return "string";
    case TokenKind::kTrue:
    case TokenKind::kFalse:
      return "boolean";
    case TokenKind::kBeginArray:
      return "array";
    case TokenKind::kBeginObject:
      return "object";
    case TokenKind::kNull:
      return "null";
    default:
      return "number";
  }
}

// Walks the top-level array element by element. Faults of the elements are
// reported only once the whole input has proved to be one valid JSON value,
// so a syntax error anywhere takes precedence, as it would for a reader that
// decodes the whole input first.
class Reader {
 public:
  explicit Reader(std::string input)
      : heap_(std::make_shared<const std::string>(std::move(input))), tz_(*heap_) {}

  base::Expected<Table> run() {
    if (base::TrimSpace(*heap_).empty()) return base::Unexpected(emptyInput());
    auto first = next();
    if (!first) return syntax(first.error());
    if (first->kind == TokenKind::kNull) {
      ORVINTA_RETURN_IF_ERROR(finish());
      return base::Unexpected(emptyInput());
    }
    if (first->kind != TokenKind::kBeginArray) {
      if (auto skipped = skipValue(*first); !skipped) return syntax(skipped.error());
      ORVINTA_RETURN_IF_ERROR(finish());
      return base::Unexpected(fail("expected array: the top-level value is " +
                                   std::string(kindWord(first->kind)) + ", not an array"));
    }
    // Nulls before the first element that decides the shape.
    for (;;) {
      auto t = next();
      if (!t) return syntax(t.error());
      if (t->kind == TokenKind::kEndArray) {
        ORVINTA_RETURN_IF_ERROR(finish());
        return base::Unexpected(emptyInput());
      }
      if (t->kind == TokenKind::kNull) {
        ++leadingNulls_;
        continue;
      }
      if (t->kind == TokenKind::kBeginObject) return records(*t);
      if (t->kind == TokenKind::kBeginArray) return arrays(*t);
      size_t index = leadingNulls_;
      std::string word(kindWord(t->kind));
      return refuse(fail(element(index) + ": expected object or array, got " + word));
    }
  }

 private:
  base::Expected<Token> next() { return tz_.Next(); }

  base::Expected<Table> syntax(const base::Error& e) {
    return base::Unexpected(base::WithPrefix(std::string(kPrefix) + "expected array: ", e));
  }

  // After the root array: nothing but the end may follow.
  base::Expected<void> finish() {
    auto t = next();
    if (!t) return base::Unexpected(syntax(t.error()).error());
    if (t->kind != TokenKind::kEnd) {
      return base::Unexpected(
          fail("expected array: unexpected trailing value after the root value at byte " +
               std::to_string(t->offset)));
    }
    return {};
  }

  // Skips the rest of a value whose first token is t.
  base::Expected<void> skipValue(const Token& t) {
    if (t.kind != TokenKind::kBeginArray && t.kind != TokenKind::kBeginObject) return {};
    size_t depth = tz_.Depth() - 1;
    while (tz_.Depth() > depth) {
      auto n = next();
      if (!n) return base::Unexpected(n.error());
    }
    return {};
  }

  // Reports e once the rest of the input is valid JSON, else the syntax
  // error found on the way.
  base::Expected<Table> refuse(base::Error e) {
    for (bool closed = false;;) {
      auto t = next();
      if (!t) return syntax(t.error());
      if (t->kind == TokenKind::kEnd) break;
      if (closed) {
        return base::Unexpected(
            fail("expected array: unexpected trailing value after the root value at byte " +
                 std::to_string(t->offset)));
      }
      closed = tz_.Depth() == 0;
    }
    return base::Unexpected(std::move(e));
  }

  std::string_view text(const Token& t) {
    if (!t.escaped) return t.raw;
    scratch_.clear();
    jsonx::Tokenizer::AppendText(scratch_, t);
    return rows_.Keep(scratch_);
  }

  // A scalar value token as a raw value; nothing for an object or array.
  std::optional<RawValue> scalar(const Token& t) {
    switch (t.kind) {
      case TokenKind::kString:
        return RawValue::Text(text(t));
      case TokenKind::kNumber:
        return RawValue::Decimal(t.raw);
      case TokenKind::kTrue:
        return RawValue::Bool(true);
      case TokenKind::kFalse:
        return RawValue::Bool(false);
      case TokenKind::kNull:
        return RawValue::Missing();
      default:
        return std::nullopt;
    }
  }

  base::Expected<Table> build(std::vector<std::string> names) {
    auto table = buildTable(std::move(names), rows_, heap_);
    if (!table) return base::Unexpected(base::WithPrefix(kPrefix, table.error()));
    return table;
  }

  // ---- Records ----

  base::Expected<Table> records(Token first) {
    for (size_t i = 0; i < leadingNulls_; ++i) rows_.BeginRow();
    const size_t maxCells = internal::maxRecordCells(heap_->size());
    size_t cells = 0;
    size_t index = leadingNulls_;
    // The first element holding an object or array value (its lowest column
    // is the one reported), kept until every element passed the other checks.
    std::optional<base::Error> nested;
    std::vector<size_t> order, previous;
    Token t = first;
    for (;; ++index) {
      if (index > leadingNulls_) {
        auto n = next();
        if (!n) return syntax(n.error());
        t = *n;
        if (t.kind == TokenKind::kEndArray) break;
      }
      if (t.kind == TokenKind::kNull) {
        rows_.BeginRow();
        continue;
      }
      if (t.kind != TokenKind::kBeginObject) {
        return refuse(
            fail(element(index) + ": expected object, got " + std::string(kindWord(t.kind))));
      }
      order.clear();
      size_t width = 0;
      size_t nestedColumn = SIZE_MAX;
      bool nestedObject = false;
      for (;;) {
        auto k = next();
        if (!k) return syntax(k.error());
        if (k->kind == TokenKind::kEndObject) break;
        std::string_view key = k->escaped ? decodedKey(*k) : k->raw;
        if (key.empty()) return refuse(fail(element(index) + ": empty column name"));
        size_t col = columnOf(key, order.size(), previous);
        order.push_back(col);
        auto v = next();
        if (!v) return syntax(v.error());
        if (auto raw = scalar(*v)) {
          slot(col) = *raw;
          kinds_[col] = 0;
        } else {
          if (auto s = skipValue(*v); !s) return syntax(s.error());
          slot(col) = RawValue::Missing();
          kinds_[col] = v->kind == TokenKind::kBeginObject ? 1 : 2;
        }
        width = std::max(width, col + 1);
      }
      if (!nested) {
        for (size_t col : order) {
          if (kinds_[col] != 0 && col < nestedColumn) {
            nestedColumn = col;
            nestedObject = kinds_[col] == 1;
          }
        }
        if (nestedColumn != SIZE_MAX) {
          nested = fail(element(index) + ", column " + base::Quote(names_[nestedColumn]) + ": " +
                        std::string(nestedObject ? kNestedObject : kNestedArray));
        }
      }
      cells += width;
      if (cells > maxCells) return base::Unexpected(fail(internal::recordCellsMessage(maxCells)));
      rows_.BeginRow();
      for (size_t c = 0; c < width; ++c) rows_.Append(slots_[c]);
      for (size_t col : order) {
        slots_[col] = RawValue::Missing();
        kinds_[col] = 0;
      }
      std::swap(order, previous);
    }
    ORVINTA_RETURN_IF_ERROR(finish());
    if (names_.empty()) return base::Unexpected(fail("no columns: every record is empty or null"));
    if (nested) return base::Unexpected(*nested);
    if (names_.size() > maxCells / rows_.RowCount()) {
      return base::Unexpected(fail(internal::recordCellsMessage(maxCells)));
    }
    return build(std::move(names_));
  }

  std::string_view decodedKey(const Token& k) {
    scratch_.clear();
    jsonx::Tokenizer::AppendText(scratch_, k);
    return scratch_;
  }

  // The column of a key, made when new. Records usually repeat the key order
  // of the record before, so that position is tried before the hash.
  size_t columnOf(std::string_view key, size_t position, const std::vector<size_t>& previous) {
    if (position < previous.size() && names_[previous[position]] == key) return previous[position];
    auto it = columns_.find(key);
    if (it != columns_.end()) return it->second;
    // Keys that needed decoding are kept, so the index may view them.
    std::string_view stable = key.data() == scratch_.data() ? rows_.Keep(key) : key;
    size_t col = names_.size();
    names_.emplace_back(stable);
    columns_.emplace(stable, col);
    slots_.push_back(RawValue::Missing());
    kinds_.push_back(0);
    return col;
  }

  RawValue& slot(size_t col) { return slots_[col]; }

  // ---- Rows ----

  base::Expected<Table> arrays(Token first) {
    size_t index = leadingNulls_;
    size_t elements = leadingNulls_;
    std::vector<RawValue> values;
    bool haveReference = false;
    bool allStrings = true;
    std::vector<RawValue> reference;
    std::vector<std::string> header;
    size_t referenceWidth = 0;
    std::optional<size_t> ragged;
    // Until the header question is settled the reference row is held back.
    bool pending = false;
    auto settle = [&](bool isHeader) {
      if (isHeader) {
        for (const RawValue& v : reference) header.emplace_back(v.text);
      } else {
        for (size_t i = 0; i < leadingNulls_; ++i) rows_.BeginRow();
        rows_.BeginRow();
        for (const RawValue& v : reference) rows_.Append(v);
      }
      pending = false;
    };
    Token t = first;
    for (;; ++index) {
      if (index > leadingNulls_) {
        auto n = next();
        if (!n) return syntax(n.error());
        t = *n;
        if (t.kind == TokenKind::kEndArray) break;
      }
      ++elements;
      if (pending) settle(allStrings);
      if (t.kind == TokenKind::kNull) {
        rows_.BeginRow();
        continue;
      }
      if (t.kind != TokenKind::kBeginArray) {
        return refuse(
            fail(element(index) + ": expected array, got " + std::string(kindWord(t.kind))));
      }
      values.clear();
      for (;;) {
        auto v = next();
        if (!v) return syntax(v.error());
        if (v->kind == TokenKind::kEndArray) break;
        auto raw = scalar(*v);
        if (!raw) {
          return refuse(
              fail(element(index) + ", column " + std::to_string(values.size() + 1) + ": " +
                   std::string(v->kind == TokenKind::kBeginObject ? kNestedObject : kNestedArray)));
        }
        if (!haveReference && v->kind != TokenKind::kString) allStrings = false;
        values.push_back(*raw);
      }
      if (!haveReference) {
        haveReference = true;
        referenceWidth = values.size();
        reference = values;
        pending = true;
        if (leadingNulls_ > 0) settle(allStrings);
        continue;
      }
      if (values.size() != referenceWidth && !ragged) ragged = values.size();
      rows_.BeginRow();
      for (const RawValue& v : values) rows_.Append(v);
    }
    ORVINTA_RETURN_IF_ERROR(finish());
    if (pending) settle(allStrings && elements > 1);
    if (referenceWidth == 0) return base::Unexpected(fail("no columns: rows are empty or null"));
    if (ragged) {
      return base::Unexpected(fail("ragged rows: first non-null row has " +
                                   std::to_string(referenceWidth) + " fields, another row has " +
                                   std::to_string(*ragged)));
    }
    if (!header.empty()) return build(std::move(header));
    std::vector<std::string> names;
    names.reserve(referenceWidth);
    for (size_t i = 1; i <= referenceWidth; ++i) names.push_back("col" + std::to_string(i));
    return build(std::move(names));
  }

  std::shared_ptr<const std::string> heap_;
  jsonx::Tokenizer tz_;
  RawRows rows_;
  size_t leadingNulls_ = 0;
  std::string scratch_;
  std::vector<std::string> names_;
  std::unordered_map<std::string_view, size_t> columns_;
  std::vector<RawValue> slots_;
  std::vector<uint8_t> kinds_;  // per column: 0 scalar, 1 object, 2 array value
};

}  // namespace

base::Expected<Table> parseJSON(std::string input) { return Reader(std::move(input)).run(); }

}  // namespace orvinta::parser

#include "parser/json_reader.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "jsonx/token.h"
#include "parser/internal/build.h"
#include "parser/internal/json.h"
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

// Rows of raw values for buildTable: the reference route.
class RawSink {
 public:
  explicit RawSink(TextHeap heap) : heap_(std::move(heap)) {}

  // A text that must outlive the record (a decoded string).
  std::string_view keep(std::string_view s) { return rows_.Keep(s); }
  void nullRow(size_t) { rows_.BeginRow(); }
  void record(size_t, std::span<const size_t>, std::span<const RawValue> slots, size_t width) {
    rows_.BeginRow();
    for (size_t c = 0; c < width; ++c) rows_.Append(slots[c]);
  }
  base::Expected<Table> finish(std::vector<std::string> names, size_t) {
    return buildTable(std::move(names), rows_, heap_);
  }

 private:
  TextHeap heap_;
  RawRows rows_;
};

// Typed columns built while the records are read, with the same result as
// RawSink and buildTable. A column is built in the kind of its first value;
// when a value of another kind turns up the column becomes text, and its
// cells and diagnostic are made by a second reading of the input.
class ColumnSink {
 public:
  ColumnSink(TextHeap heap, size_t rowsHint) : heap_(std::move(heap)), rowsHint_(rowsHint) {}

  // Decoded strings live until the record is handed over; the builders copy.
  std::string_view keep(std::string_view s) {
    if (used_ == arena_.size()) arena_.emplace_back();
    std::string& slot = arena_[used_++];
    slot.assign(s);
    return slot;
  }
  void nullRow(size_t) {}
  void record(size_t row, std::span<const size_t> order, std::span<const RawValue> slots, size_t) {
    if (cols_.size() < slots.size()) cols_.resize(slots.size());
    for (size_t col : order) {
      Column& c = cols_[col];
      if (c.filled > row) continue;  // a repeated key, already taken at its last value
      fillTo(c, row);
      add(c, row, slots[col]);
      c.filled = row + 1;
    }
    used_ = 0;
  }

  // The table; replay(sink) must feed the same records again to a
  // ReplaySink of this sink's text columns when there are any, and say
  // whether it found them: false when the input changed in between.
  template <class Replay>
  base::Expected<Table> finish(std::vector<std::string> names, size_t rows, Replay&& replay) {
    if (auto ok = ValidateColumnNames(names); !ok) return base::Unexpected(ok.error());
    cols_.resize(names.size());
    rows_ = rows;
    bool deferred = false;
    for (Column& c : cols_) {
      if (c.mode == Mode::kDeferred) {
        deferred = true;
        c.builder = std::make_unique<ColumnBuilder>(Type::kString, heap_);
        c.builder->Reserve(rows);
        c.diag = std::make_unique<DiagBuilder>(c.stats.candidate());
        c.filled = 0;
        continue;
      }
      fillTo(c, rows);
    }
    if (deferred && !replay(*this)) return base::Unexpected(ErrInputChanged());
    std::vector<::orvinta::parser::Column> columns;
    std::vector<ColumnPtr> data;
    std::vector<ColumnDiag> inference;
    // Columns without any value are alike: one text column of nulls serves
    // them all.
    ColumnPtr allMissing;
    for (size_t i = 0; i < cols_.size(); ++i) {
      Column& c = cols_[i];
      if (c.mode == Mode::kDeferred) {
        while (c.filled < rows) {
          c.builder->AppendNull();
          ++c.filled;
        }
      }
      if (c.diag) {
        if (auto d = c.diag->finish(names[i], c.stats)) inference.push_back(std::move(*d));
      }
      columns.push_back(::orvinta::parser::Column{std::move(names[i]), c.stats.type()});
      if (c.mode == Mode::kPending) {
        if (allMissing == nullptr) {
          start(c, Type::kString);
          allMissing = c.builder->Finish();
        }
        data.push_back(allMissing);
      } else {
        data.push_back(c.builder->Finish());
      }
      c.builder.reset();
    }
    return Table::Make(std::move(columns), std::move(data), std::move(inference), rows);
  }

  // Feeds the columns that became text with every record again. A record
  // past the rows or a column past the names of the first reading is not
  // taken: the input is not what it was.
  class ReplaySink {
   public:
    explicit ReplaySink(ColumnSink& s) : s_(s) {}
    std::string_view keep(std::string_view v) { return s_.keep(v); }
    void nullRow(size_t) {}
    void record(size_t row, std::span<const size_t> order, std::span<const RawValue> slots,
                size_t) {
      s_.used_ = 0;
      if (row >= s_.rows_) {
        changed_ = true;
        return;
      }
      for (size_t col : order) {
        if (col >= s_.cols_.size()) {
          changed_ = true;
          continue;
        }
        Column& c = s_.cols_[col];
        if (c.mode != Mode::kDeferred || c.filled > row) continue;
        while (c.filled < row) {
          c.builder->AppendNull();
          ++c.filled;
        }
        const RawValue& v = slots[col];
        c.builder->Append(NormalizeValue(v, Type::kString, s_.buf_));
        if (v.kind != RawKind::kMissing) c.diag->observe(static_cast<int64_t>(row + 1), v, s_.buf_);
        c.filled = row + 1;
      }
    }
    // Whether every record fitted the first reading's rows and columns.
    bool same() const { return !changed_; }

   private:
    ColumnSink& s_;
    bool changed_ = false;
  };

 private:
  enum class Mode : uint8_t { kPending, kTyped, kDeferred };
  struct Column {
    Mode mode = Mode::kPending;
    KindStats stats;
    size_t filled = 0;  // rows taken: values and missing cells
    size_t pendingNulls = 0;
    // Apart, so that a wide table's columns cost little until they hold a
    // value.
    std::unique_ptr<ColumnBuilder> builder;
    std::unique_ptr<DiagBuilder> diag;  // while the column is text throughout
  };

  void start(Column& c, Type type) {
    c.builder = std::make_unique<ColumnBuilder>(type, heap_);
    c.builder->Reserve(std::max(rowsHint_, c.filled));
    for (size_t k = 0; k < c.pendingNulls; ++k) c.builder->AppendNull();
  }
  void null(Column& c) {
    if (c.mode == Mode::kTyped) {
      c.builder->AppendNull();
    } else if (c.mode == Mode::kPending) {
      ++c.pendingNulls;
    }
  }
  void fillTo(Column& c, size_t row) {
    for (; c.filled < row; ++c.filled) null(c);
  }
  void add(Column& c, size_t row, const RawValue& v) {
    if (v.kind == RawKind::kMissing) return null(c);
    double number = 0;
    bool quick = v.kind == RawKind::kDecimal && quickNumber(v.text, number);
    KindOf kind = quick ? KindOf{Type::kNumber, true} : valueKind(v);
    c.stats.add(kind);
    if (c.mode == Mode::kDeferred) return;
    if (!c.stats.uniform) {
      c.mode = Mode::kDeferred;
      c.builder.reset();
      c.diag.reset();
      return;
    }
    if (c.mode == Mode::kPending) {
      c.mode = Mode::kTyped;
      start(c, kind.type);
      if (kind.type == Type::kString) c.diag = std::make_unique<DiagBuilder>(std::nullopt);
    }
    if (quick) {
      c.builder->AppendNumber(number);
      return;
    }
    c.builder->Append(NormalizeValue(v, kind.type, buf_));
    if (c.diag) c.diag->observe(static_cast<int64_t>(row + 1), v, buf_);
  }

  TextHeap heap_;
  size_t rowsHint_;
  size_t rows_ = 0;
  std::vector<Column> cols_;
  std::deque<std::string> arena_;
  size_t used_ = 0;
  std::string buf_;
};

// Walks the top-level array element by element. Faults of the elements are
// reported only once the whole input has proved to be one valid JSON value,
// so a syntax error anywhere takes precedence, as it would for a reader that
// decodes the whole input first.
class Reader {
 public:
  Reader(TextHeap heap, bool plain, std::function<void()> betweenPasses = {})
      : heap_(std::move(heap)),
        tz_(*heap_),
        plain_(plain),
        betweenPasses_(std::move(betweenPasses)) {}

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
    auto t = firstElement();
    if (!t) return syntax(t.error());
    if (t->kind == TokenKind::kEndArray) {
      ORVINTA_RETURN_IF_ERROR(finish());
      return base::Unexpected(emptyInput());
    }
    if (t->kind == TokenKind::kBeginObject) return plain_ ? plainRecords(*t) : fastRecords(*t);
    if (t->kind == TokenKind::kBeginArray) return arrays(*t);
    return refuse(fail(element(leadingNulls_) + ": expected object or array, got " +
                       std::string(kindWord(t->kind))));
  }

  // Reads the records of an input that run() read without a fault, for the
  // second pass of ColumnSink: their number, or none when the input no
  // longer reads as records.
  template <class Sink>
  std::optional<size_t> replay(Sink& sink) {
    (void)next();
    auto t = firstElement();
    if (!t || t->kind != TokenKind::kBeginObject) return std::nullopt;
    auto rows = walkRecords(*t, sink);
    if (!rows) return std::nullopt;
    return *rows;
  }

 private:
  base::Expected<Token> next() { return tz_.Next(); }

  // The first element that is not null, counting the nulls before it.
  base::Expected<Token> firstElement() {
    for (;;) {
      auto t = next();
      if (!t || t->kind != TokenKind::kNull) return t;
      ++leadingNulls_;
    }
  }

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

  // A scalar value token as a raw value; nothing for an object or array.
  // Decoded strings are kept by keep.
  template <class Keep>
  std::optional<RawValue> scalar(const Token& t, Keep&& keep) {
    switch (t.kind) {
      case TokenKind::kString:
        if (!t.escaped) return RawValue::Text(t.raw);
        scratch_.clear();
        jsonx::Tokenizer::AppendText(scratch_, t);
        return RawValue::Text(keep(scratch_));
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

  base::Expected<Table> plainRecords(const Token& first) {
    RawSink sink(heap_);
    ORVINTA_ASSIGN_OR_RETURN(size_t rows, walkRecords(first, sink));
    auto table = sink.finish(std::move(names_), rows);
    if (!table) return base::Unexpected(base::WithPrefix(kPrefix, table.error()));
    return table;
  }

  base::Expected<Table> fastRecords(const Token& first) {
    // Records tend to be alike: the first one's size gives the row count to
    // reserve (address space only; pages are touched as rows arrive).
    size_t firstBytes = recordBytes(first.offset);
    ColumnSink sink(heap_, heap_->size() / std::max<size_t>(firstBytes, 2) + 16);
    ORVINTA_ASSIGN_OR_RETURN(size_t rows, walkRecords(first, sink));
    auto table = sink.finish(std::move(names_), rows, [this, rows](ColumnSink& s) {
      if (betweenPasses_) betweenPasses_();
      Reader again(heap_, false);
      ColumnSink::ReplaySink replaySink(s);
      return again.replay(replaySink) == rows && replaySink.same();
    });
    if (!table) return base::Unexpected(base::WithPrefix(kPrefix, table.error()));
    return table;
  }

  // Bytes of the object that starts at offset, found with a tokenizer of
  // its own; the input's size when it does not close.
  size_t recordBytes(size_t offset) const {
    jsonx::Tokenizer probe(std::string_view(*heap_).substr(offset));
    for (;;) {
      auto t = probe.Next();
      if (!t || t->kind == TokenKind::kEnd) return heap_->size();
      if (probe.Depth() == 0) return probe.Position();
    }
  }

  // Reads every record from first on into sink, and checks them: the shape
  // of each element, empty keys, the size bound, then the end of the input,
  // that there is a column, and that no value is an object or array. Returns
  // the number of rows.
  template <class Sink>
  base::Expected<size_t> walkRecords(Token first, Sink& sink) {
    size_t row = 0;
    for (; row < leadingNulls_; ++row) sink.nullRow(row);
    const size_t maxCells = internal::maxRecordCells(heap_->size());
    size_t index = leadingNulls_;
    // The first element holding an object or array value (its lowest column
    // is the one reported), kept until every element passed the other checks.
    std::optional<base::Error> nested;
    std::vector<size_t> order, previous;
    auto keep = [&sink](std::string_view s) { return sink.keep(s); };
    Token t = first;
    for (;; ++index, ++row) {
      if (index > leadingNulls_) {
        auto n = next();
        if (!n) return base::Unexpected(syntax(n.error()).error());
        t = *n;
        if (t.kind == TokenKind::kEndArray) break;
      }
      if (t.kind == TokenKind::kNull) {
        sink.nullRow(row);
        continue;
      }
      if (t.kind != TokenKind::kBeginObject) {
        return base::Unexpected(
            refuse(fail(element(index) + ": expected object, got " + std::string(kindWord(t.kind))))
                .error());
      }
      order.clear();
      size_t width = 0;
      for (;;) {
        auto k = next();
        if (!k) return base::Unexpected(syntax(k.error()).error());
        if (k->kind == TokenKind::kEndObject) break;
        std::string_view key = k->escaped ? decodedKey(*k) : k->raw;
        if (key.empty()) {
          return base::Unexpected(refuse(fail(element(index) + ": empty column name")).error());
        }
        size_t col = columnOf(key, order.size(), previous);
        order.push_back(col);
        auto v = next();
        if (!v) return base::Unexpected(syntax(v.error()).error());
        if (auto raw = scalar(*v, keep)) {
          slots_[col] = *raw;
          kinds_[col] = 0;
        } else {
          if (auto s = skipValue(*v); !s) return base::Unexpected(syntax(s.error()).error());
          slots_[col] = RawValue::Missing();
          kinds_[col] = v->kind == TokenKind::kBeginObject ? 1 : 2;
        }
        width = std::max(width, col + 1);
      }
      if (!nested) {
        size_t nestedColumn = SIZE_MAX;
        for (size_t col : order) {
          if (kinds_[col] != 0 && col < nestedColumn) nestedColumn = col;
        }
        if (nestedColumn != SIZE_MAX) {
          nested = fail(element(index) + ", column " + base::Quote(names_[nestedColumn]) + ": " +
                        std::string(kinds_[nestedColumn] == 1 ? kNestedObject : kNestedArray));
        }
      }
      if (names_.size() > maxCells / (row + 1)) {
        return base::Unexpected(fail(internal::recordCellsMessage(maxCells)));
      }
      // A blank name fails the table once the records have passed their
      // checks; building its columns would be work thrown away.
      if (!blankName_) sink.record(row, order, slots_, width);
      for (size_t col : order) {
        slots_[col] = RawValue::Missing();
        kinds_[col] = 0;
      }
      std::swap(order, previous);
    }
    ORVINTA_RETURN_IF_ERROR(finish());
    if (names_.empty()) return base::Unexpected(fail("no columns: every record is empty or null"));
    if (nested) return base::Unexpected(*nested);
    return row;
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
    std::string_view stable = key;
    if (key.data() == scratch_.data()) stable = keys_.emplace_back(key);
    size_t col = names_.size();
    if (base::TrimSpace(stable).empty()) blankName_ = true;
    names_.emplace_back(stable);
    columns_.emplace(stable, col);
    slots_.push_back(RawValue::Missing());
    kinds_.push_back(0);
    return col;
  }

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
    // Rows under a header whose names fail are not kept: only the checks of
    // the elements, which come first, are left to do.
    bool keepRows = true;
    auto settle = [&](bool isHeader) {
      if (isHeader) {
        for (const RawValue& v : reference) header.emplace_back(v.text);
        keepRows = ValidateColumnNames(header).has_value();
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
        if (keepRows) rows_.BeginRow();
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
        auto raw = scalar(*v, [this](std::string_view s) { return rows_.Keep(s); });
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
      if (!keepRows) continue;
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

  TextHeap heap_;
  jsonx::Tokenizer tz_;
  bool plain_;
  std::function<void()> betweenPasses_;
  RawRows rows_;  // the rows reader's values and decoded strings
  size_t leadingNulls_ = 0;
  std::string scratch_;
  std::vector<std::string> names_;
  std::unordered_map<std::string_view, size_t> columns_;
  std::deque<std::string> keys_;  // decoded keys that columns_ views
  std::vector<RawValue> slots_;   // per column: the value of the current record
  std::vector<uint8_t> kinds_;    // per column: 0 scalar, 1 object, 2 array value
  bool blankName_ = false;        // some key is blank after trimming
};

}  // namespace

base::Expected<Table> parseJSON(std::string input) {
  return parseJSON(base::ShareString(std::move(input)));
}

base::Expected<Table> parseJSON(TextHeap input) { return Reader(std::move(input), false).run(); }

base::Expected<Table> parseJSONPlain(std::string input) {
  return Reader(base::ShareString(std::move(input)), true).run();
}

namespace internal {

base::Expected<Table> parseJSONBetweenPasses(TextHeap input, std::function<void()> betweenPasses) {
  return Reader(std::move(input), false, std::move(betweenPasses)).run();
}

}  // namespace internal

}  // namespace orvinta::parser

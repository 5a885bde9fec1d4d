// The JSON form of tables.

#include "parser/table_json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/file.h"
#include "base/number.h"
#include "base/text.h"
#include "base/utf8.h"
#include "jsonx/jsonx.h"
#include "parser/parser.h"

namespace orvinta::parser {
namespace {

std::string at(std::string_view base, size_t i) {
  return std::string(base) + "[" + std::to_string(i) + "]";
}

// The member of keys that key names: exactly, else ignoring case; -1 for none.
int memberIndex(std::string_view key, std::initializer_list<std::string_view> keys) {
  int i = 0;
  for (std::string_view k : keys) {
    if (k == key) return i;
    ++i;
  }
  i = 0;
  for (std::string_view k : keys) {
    if (base::EqualFold(k, key)) return i;
    ++i;
  }
  return -1;
}

base::Error unknownKey(std::string_view where, std::string_view key, std::string_view allowed) {
  std::string m = "unknown field " + base::Quote(key);
  if (!where.empty()) m += " at " + std::string(where);
  return base::Error(m + " (allowed keys here: " + std::string(allowed) + ")");
}

base::Error wrongKind(std::string_view where, std::string_view want, const jsonx::Value& v) {
  return base::Error(std::string(where) + ": want " + std::string(want) + ", got " +
                     std::string(jsonx::KindName(v.Kind())));
}

base::Expected<std::vector<Column>> decodeColumns(const jsonx::Value& v) {
  std::vector<Column> out;
  if (v.IsNull()) return out;
  if (!v.IsArray()) return base::Unexpected(wrongKind("columns", "an array", v));
  size_t i = 0;
  for (const jsonx::Value& e : v.Elements()) {
    std::string where = at("columns", i++);
    if (!e.IsObject()) return base::Unexpected(wrongKind(where, "an object", e));
    Column c;
    for (const jsonx::Member& m : e.Members()) {
      int k = memberIndex(m.key, {"name", "type"});
      if (k < 0) return base::Unexpected(unknownKey(where, m.key, "name, type"));
      if (m.value.IsNull()) continue;
      if (!m.value.IsString()) {
        return base::Unexpected(
            wrongKind(where + (k == 0 ? ".name" : ".type"), "a string", m.value));
      }
      if (k == 0) {
        c.Name = std::string(m.value.String());
      } else if (!ParseType(m.value.String(), c.Type)) {
        return base::Unexpected(
            base::Error(where + ".type: unknown type " + base::Quote(m.value.String())));
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Appends one cell, checked against its column.
base::Expected<void> appendCell(ColumnBuilder& b, const Column& col, const jsonx::Value& v,
                                size_t row, size_t c) {
  auto misfit = [&] {
    return base::Error(at(at("rows", row), c) + ": " + std::string(jsonx::KindName(v.Kind())) +
                       " does not fit column " + base::Quote(col.Name) + " of type " +
                       base::Quote(TypeName(col.Type)));
  };
  switch (v.Kind()) {
    case jsonx::Kind::kNull:
      b.AppendNull();
      return {};
    case jsonx::Kind::kNumber: {
      if (col.Type != Type::kNumber) return base::Unexpected(misfit());
      auto f = jsonx::AsFloat(v);
      if (!f) {
        return base::Unexpected(base::Error(at(at("rows", row), c) + ": number " +
                                            std::string(v.NumberText()) + " is out of range"));
      }
      b.AppendNumber(*f);
      return {};
    }
    case jsonx::Kind::kBool:
      if (col.Type != Type::kBoolean) return base::Unexpected(misfit());
      b.AppendBool(v.Bool());
      return {};
    case jsonx::Kind::kString:
      if (col.Type == Type::kDate) {
        if (!TryParseDate(v.String())) {
          return base::Unexpected(base::Error(at(at("rows", row), c) + ": " +
                                              base::Quote(v.String()) +
                                              " is not a date (YYYY-MM-DD or RFC 3339)"));
        }
      } else if (col.Type != Type::kString) {
        return base::Unexpected(misfit());
      }
      b.AppendText(v.String());
      return {};
    default:
      return base::Unexpected(misfit());
  }
}

// The columns of a table document with their names checked.
base::Expected<std::vector<Column>> decodeColumnList(const jsonx::Value& v) {
  ORVINTA_ASSIGN_OR_RETURN(std::vector<Column> columns, decodeColumns(v));
  std::vector<std::string> names;
  for (const Column& c : columns) names.push_back(c.Name);
  if (auto ok = ValidateColumnNames(names); !ok) {
    return base::Unexpected(base::WithPrefix("columns: ", ok.error()));
  }
  return columns;
}

// The inference diagnostics of a table document (null: none), each naming a
// text column of columns.
base::Expected<std::vector<ColumnDiag>> decodeInference(const jsonx::Value& v,
                                                        const std::vector<Column>& columns) {
  std::vector<ColumnDiag> inference;
  if (v.IsNull()) return inference;
  // The diagnostics go through the declared-record reader, for its checks
  // and messages.
  jsonx::Writer w;
  w.Tree(v);
  ORVINTA_ASSIGN_OR_RETURN(std::string text, std::move(w).Finish());
  if (auto ok = jsonx::Unmarshal(text, inference); !ok) {
    std::string_view m = ok.error().Message();
    if (m.starts_with("invalid JSON: ")) m.remove_prefix(14);
    return base::Unexpected(base::Error("inference: " + std::string(m)));
  }
  for (size_t i = 0; i < inference.size(); ++i) {
    int c = -1;
    for (size_t k = 0; k < columns.size() && c < 0; ++k) {
      if (columns[k].Name == inference[i].Name) c = static_cast<int>(k);
    }
    if (c < 0 || columns[c].Type != Type::kString || inference[i].Type != Type::kString) {
      return base::Unexpected(
          base::Error(at("inference", i) + ": no text column " + base::Quote(inference[i].Name)));
    }
  }
  return inference;
}

// Consumes the rest of the value that begins with first; false on a syntax
// error.
bool skipValue(jsonx::Tokenizer& tz, const jsonx::Token& first) {
  if (first.kind != jsonx::TokenKind::kBeginObject && first.kind != jsonx::TokenKind::kBeginArray) {
    return true;
  }
  size_t depth = 1;
  while (depth > 0) {
    auto t = tz.Next();
    if (!t) return false;
    switch (t->kind) {
      case jsonx::TokenKind::kBeginObject:
      case jsonx::TokenKind::kBeginArray:
        ++depth;
        break;
      case jsonx::TokenKind::kEndObject:
      case jsonx::TokenKind::kEndArray:
        --depth;
        break;
      case jsonx::TokenKind::kEnd:
        return false;
      default:
        break;
    }
  }
  return true;
}

// The tree of the value that begins with first, read off the tokens; nothing
// on a syntax error. Only for the small members of a table document.
std::optional<jsonx::Value> readTree(jsonx::Tokenizer& tz, const jsonx::Token& first) {
  const size_t start = first.offset;
  if (!skipValue(tz, first)) return std::nullopt;
  auto v = jsonx::ParseView(tz.Input().substr(start, tz.Position() - start));
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Strings at most this long cannot reach the tree's limit on a decoded text
// (an escape or invalid byte decodes to at most three bytes per input byte).
constexpr size_t kSafeStringBytes = std::numeric_limits<uint32_t>::max() / 3;
constexpr size_t kMaxTreeElements = std::numeric_limits<uint32_t>::max();

// Rows read before the columns are sized from an estimate of their count.
constexpr size_t kRowsBeforeEstimate = 1024;

// The rows array whose "[" has been read, cell by cell into the builders;
// false for anything JSONDecode would refuse or might see differently.
bool readRows(jsonx::Tokenizer& tz, const std::vector<Column>& columns,
              std::vector<ColumnBuilder>& builders, size_t& rows) {
  using jsonx::TokenKind;
  std::string scratch;
  const size_t n = columns.size();
  const size_t start = tz.Position();
  // The row count is not known before the end; the rows read so far and the
  // bytes they took give an estimate, so the columns are sized (on huge
  // pages) about once instead of growing by copies, a page fault at a time.
  size_t reserved = kRowsBeforeEstimate;
  // The rows read so far are in the columns: when they lie in a mapped
  // file, their pages go back, and a stored table costs about its columns
  // however large its text.
  base::PassedPages passed(tz.Input(), start);
  for (;;) {
    passed.Passed(tz.Position());
    if (rows == reserved) {
      const size_t used = tz.Position() - start;
      const size_t left = tz.Input().size() - tz.Position();
      const size_t estimate =
          rows + static_cast<size_t>(static_cast<double>(rows) * static_cast<double>(left) /
                                     static_cast<double>(used));
      reserved = std::max(estimate + estimate / 32 + kRowsBeforeEstimate, rows * 2);
      for (ColumnBuilder& b : builders) b.Reserve(reserved);
    }
    auto row = tz.Next();
    if (!row) return false;
    if (row->kind == TokenKind::kEndArray) return true;
    if (row->kind != TokenKind::kBeginArray || rows == kMaxTreeElements) return false;
    size_t c = 0;
    for (;; ++c) {
      auto cell = tz.Next();
      if (!cell) return false;
      if (cell->kind == TokenKind::kEndArray) break;
      if (c == n) return false;
      ColumnBuilder& b = builders[c];
      const Type type = columns[c].Type;
      switch (cell->kind) {
        case TokenKind::kNull:
          b.AppendNull();
          break;
        case TokenKind::kNumber: {
          if (type != Type::kNumber) return false;
          auto f = base::ParseFloat(cell->raw);
          if (!f || !std::isfinite(*f)) return false;
          b.AppendNumber(*f);
          break;
        }
        case TokenKind::kTrue:
        case TokenKind::kFalse:
          if (type != Type::kBoolean) return false;
          b.AppendBool(cell->kind == TokenKind::kTrue);
          break;
        case TokenKind::kString: {
          if (cell->raw.size() > kSafeStringBytes) return false;
          std::string_view text = jsonx::Tokenizer::Text(*cell, scratch);
          if (type == Type::kDate) {
            if (!TryParseDate(text)) return false;
          } else if (type != Type::kString) {
            return false;
          }
          b.AppendText(text);
          break;
        }
        default:
          return false;
      }
    }
    // A short row's missing trailing cells are nulls.
    for (; c < n; ++c) builders[c].AppendNull();
    ++rows;
  }
}

}  // namespace

base::Expected<void> JSONDecode(jsonx::Tag<Type>, const jsonx::Value& v, Type& out) {
  if (v.IsNull()) return {};
  if (!v.IsString() || !ParseType(v.String(), out)) {
    return base::Unexpected(
        base::Error("want one of \"string\", \"number\", \"boolean\", \"date\""));
  }
  return {};
}

void JSONEncode(jsonx::Writer& w, const Type& t) { w.String(TypeName(t)); }

base::Expected<void> JSONDecode(jsonx::Tag<Table>, const jsonx::Value& v, Table& out) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return base::Unexpected(wrongKind("table", "an object", v));
  jsonx::Value parts[3];
  for (const jsonx::Member& m : v.Members()) {
    int k = memberIndex(m.key, {"columns", "rows", "inference"});
    if (k < 0) return base::Unexpected(unknownKey("", m.key, "columns, rows, inference"));
    parts[k] = m.value;
  }
  ORVINTA_ASSIGN_OR_RETURN(std::vector<Column> columns, decodeColumnList(parts[0]));

  const jsonx::Value& rows = parts[1];
  if (!rows.IsNull() && !rows.IsArray())
    return base::Unexpected(wrongKind("rows", "an array", rows));
  std::vector<ColumnBuilder> builders;
  builders.reserve(columns.size());
  for (const Column& c : columns) {
    builders.emplace_back(c.Type);
    builders.back().Reserve(rows.Size());
  }
  size_t r = 0;
  for (const jsonx::Value& row : rows.Elements()) {
    if (!row.IsArray()) return base::Unexpected(wrongKind(at("rows", r), "an array", row));
    if (row.Size() > columns.size()) {
      return base::Unexpected(base::Error(at("rows", r) + ": " + std::to_string(row.Size()) +
                                          " cells for " + std::to_string(columns.size()) +
                                          " columns"));
    }
    size_t c = 0;
    for (const jsonx::Value& cell : row.Elements()) {
      ORVINTA_RETURN_IF_ERROR(appendCell(builders[c], columns[c], cell, r, c));
      ++c;
    }
    // A short row's missing trailing cells are nulls.
    for (; c < columns.size(); ++c) builders[c].AppendNull();
    ++r;
  }

  ORVINTA_ASSIGN_OR_RETURN(std::vector<ColumnDiag> inference, decodeInference(parts[2], columns));

  std::vector<ColumnPtr> data;
  data.reserve(builders.size());
  for (ColumnBuilder& b : builders) data.push_back(b.Finish());
  ORVINTA_ASSIGN_OR_RETURN(
      out, Table::Make(std::move(columns), std::move(data), std::move(inference), r));
  return {};
}

bool ReadTableTokens(jsonx::Tokenizer& tz, const jsonx::Token& first, Table& out) {
  using jsonx::TokenKind;
  if (first.kind != TokenKind::kBeginObject) return false;
  bool seen[3] = {false, false, false};
  std::vector<Column> columns;
  std::vector<ColumnBuilder> builders;
  size_t rows = 0;
  jsonx::Value inference;
  std::string scratch;
  for (;;) {
    auto key = tz.Next();
    if (!key) return false;
    if (key->kind == TokenKind::kEndObject) break;
    if (key->kind != TokenKind::kKey) return false;
    int k = memberIndex(jsonx::Tokenizer::Text(*key, scratch), {"columns", "rows", "inference"});
    // A member named twice (in two spellings) is left to the tree reader,
    // where the last one wins.
    if (k < 0 || seen[k]) return false;
    seen[k] = true;
    auto value = tz.Next();
    if (!value) return false;
    if (k == 0) {
      std::optional<jsonx::Value> doc = readTree(tz, *value);
      if (!doc) return false;
      auto cols = decodeColumnList(*doc);
      if (!cols) return false;
      columns = std::move(*cols);
      builders.reserve(columns.size());
      for (const Column& c : columns) {
        builders.emplace_back(c.Type);
        // Texts that repeat (categories, dates) are then stored once.
        if (c.Type == Type::kString || c.Type == Type::kDate) builders.back().InternTexts();
      }
    } else if (k == 1) {
      // Rows before the columns would have to wait for them.
      if (!seen[0]) return false;
      if (value->kind == TokenKind::kNull) continue;
      if (value->kind != TokenKind::kBeginArray) return false;
      if (!readRows(tz, columns, builders, rows)) return false;
    } else {
      std::optional<jsonx::Value> doc = readTree(tz, *value);
      if (!doc) return false;
      inference = std::move(*doc);
    }
  }
  auto diags = decodeInference(inference, columns);
  if (!diags) return false;
  std::vector<ColumnPtr> data;
  data.reserve(builders.size());
  for (ColumnBuilder& b : builders) data.push_back(b.Finish());
  auto table = Table::Make(std::move(columns), std::move(data), std::move(*diags), rows);
  if (!table) return false;
  out = std::move(*table);
  return true;
}

void JSONEncode(jsonx::Writer& w, const Table& t) {
  w.BeginObject();
  w.Key("columns");
  w.BeginArray();
  for (const Column& c : t.Columns()) {
    w.BeginObject();
    w.Key("name");
    w.String(c.Name);
    w.Key("type");
    w.String(TypeName(c.Type));
    w.EndObject();
  }
  w.EndArray();
  w.Key("rows");
  w.BeginArray();
  for (size_t r = 0; r < t.RowCount(); ++r) {
    w.BeginArray();
    for (size_t c = 0; c < t.ColumnCount(); ++c) {
      Cell cell = t.At(r, c);
      switch (cell.Kind()) {
        case CellKind::kNull:
          w.Null();
          break;
        case CellKind::kNumber:
          w.Double(cell.Number());
          break;
        case CellKind::kBool:
          w.Bool(cell.Bool());
          break;
        case CellKind::kText:
          w.String(cell.Text());
          break;
      }
    }
    w.EndArray();
  }
  w.EndArray();
  if (!t.Inference().empty()) {
    w.Key("inference");
    jsonx::Encode(w, t.Inference());
  }
  w.EndObject();
}

}  // namespace orvinta::parser

// The JSON form of tables.

#include "parser/table_json.h"

#include <string>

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
  ORVINTA_ASSIGN_OR_RETURN(std::vector<Column> columns, decodeColumns(parts[0]));
  std::vector<std::string> names;
  for (const Column& c : columns) names.push_back(c.Name);
  if (auto ok = ValidateColumnNames(names); !ok) {
    return base::Unexpected(base::WithPrefix("columns: ", ok.error()));
  }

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

  std::vector<ColumnDiag> inference;
  if (!parts[2].IsNull()) {
    // The diagnostics go through the declared-record reader, for its checks
    // and messages.
    jsonx::Writer w;
    w.Tree(parts[2]);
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
  }

  std::vector<ColumnPtr> data;
  data.reserve(builders.size());
  for (ColumnBuilder& b : builders) data.push_back(b.Finish());
  out = Table(std::move(columns), std::move(data), std::move(inference), r);
  return {};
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

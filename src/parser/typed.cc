// Typed tables from declared columns.

#include "base/text.h"
#include "base/utf8.h"
#include "parser/internal/build.h"
#include "parser/parser.h"

namespace orvinta::parser {

// Builds a typed table from declared columns over raw rows and stops at the first bad declaration
// or value. BuildTyped checks the columns, caps the row count with the ErrTooManyRows sentinel and
// parses each declared type. It then turns a declared date column into a string column if any of
// its text cells is not a date. Only after that does it fill one builder per column: missing
// values become nulls, and each other value must pass checkValueKind before NormalizeValue
// converts it.
const base::Error& ErrTooManyRows() {
  // Built once, so every call returns the same sentinel, which BuildTyped wraps with the row
  // counts.
  static const base::Error e = base::Error::Sentinel("parser: too many rows");
  return e;
}

namespace {

std::string num(size_t n) { return std::to_string(n); }

// Nothing when the value fits the declared type; else the reason.
base::Expected<void> checkValueKind(const RawValue& v, Type declared) {
  std::string buf;
  KindOf k = valueKind(v);
  if (!k.ok) return base::Unexpected("cannot interpret value " + std::string(textForm(v, buf)));
  // A string column takes any value that can be interpreted; any other column needs the inferred
  // kind to equal the declared one.
  if (k.type == declared || declared == Type::kString) return {};
  // Example: the text "2024-13-01" infers as a string and fails isISODate on month 13, so this
  // returns the ISO date error.
  if (declared == Type::kDate && k.type == Type::kString) {
    if (v.kind == RawKind::kText && isISODate(trimSpace(v.text))) return {};
    return base::Unexpected("value " + base::Quote(textForm(v, buf)) +
                            " is not an ISO date (YYYY-MM-DD)");
  }
  return base::Unexpected("value " + std::string(textForm(v, buf)) +
                          " does not fit declared type " + base::Quote(TypeName(declared)));
}

}  // namespace

base::Expected<Table> BuildTyped(std::span<const DeclaredColumn> columns, const RawRows& rows) {
  if (columns.empty()) return base::Unexpected("parser: no columns declared");
  if (columns.size() > kMaxTypedColumns) {
    return base::Unexpected("parser: too many columns (" + num(columns.size()) + ", max " +
                            num(kMaxTypedColumns) + ")");
  }
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const DeclaredColumn& c : columns) names.push_back(c.Name);
  if (auto ok = ValidateColumnNames(names); !ok) {
    return base::Unexpected(base::WithPrefix("parser: ", ok.error()));
  }
  const size_t n = rows.RowCount();
  if (n > kMaxTypedRows) {
    // Wrapping keeps ErrTooManyRows inside the returned error while the message adds the actual
    // and maximum counts.
    const base::Error& sentinel = ErrTooManyRows();
    return base::Unexpected(base::Error::Wrap(
        sentinel.Message() + " (" + num(n) + ", max " + num(kMaxTypedRows) + ")", sentinel));
  }
  std::vector<Column> out;
  out.reserve(columns.size());
  for (const DeclaredColumn& c : columns) {
    Type t;
    if (!ParseType(c.Type, t)) {
      return base::Unexpected("parser: column " + base::Quote(c.Name) + ": unknown type " +
                              base::Quote(c.Type));
    }
    out.push_back(Column{c.Name, t});
  }
  // A date column with any text that is not a date is text as a whole.
  for (size_t i = 0; i < out.size(); ++i) {
    // This pass must run before the builders, which are created with each column's final type. For
    // example, the cells "2024-01-05" and "soon" make the column a string column.
    if (out[i].Type != Type::kDate) continue;
    for (size_t r = 0; r < n; ++r) {
      auto row = rows.Row(r);
      // Short rows are skipped here because the width check below rejects them, and non-text
      // values never demote a column.
      if (i >= row.size() || row[i].kind != RawKind::kText) continue;
      if (textKind(trimSpace(row[i].text)) != Type::kDate) {
        out[i].Type = Type::kString;
        break;
      }
    }
  }
  std::vector<ColumnBuilder> builders;
  builders.reserve(out.size());
  for (const Column& c : out) {
    builders.emplace_back(c.Type);
    builders.back().Reserve(n);
  }
  std::string buf;
  for (size_t r = 0; r < n; ++r) {
    auto row = rows.Row(r);
    // Each row must hold exactly one value per column, and r counts from zero in the message.
    if (row.size() != out.size()) {
      return base::Unexpected("parser: row " + num(r) + ": " + num(row.size()) + " values for " +
                              num(out.size()) + " columns");
    }
    for (size_t i = 0; i < row.size(); ++i) {
      const RawValue& v = row[i];
      if (v.kind == RawKind::kMissing) {
        builders[i].AppendNull();
        continue;
      }
      // The location prefix is formatted only when an error is actually returned.
      auto where = [&] {
        return "parser: row " + num(r) + ", column " + base::Quote(out[i].Name) + ": ";
      };
      // A text has no more runes than bytes, so RuneCount runs only when the byte length is
      // already past the limit.
      if (v.kind == RawKind::kText && v.text.size() > kMaxTypedTextRunes &&
          base::RuneCount(v.text) > kMaxTypedTextRunes) {
        return base::Unexpected(where() + "value too long (max " + num(kMaxTypedTextRunes) +
                                " runes)");
      }
      if (auto ok = checkValueKind(v, out[i].Type); !ok) {
        return base::Unexpected(base::WithPrefix(where(), ok.error()));
      }
      builders[i].Append(NormalizeValue(v, out[i].Type, buf));
    }
  }
  std::vector<ColumnPtr> data;
  data.reserve(builders.size());
  // Columns are finished in the order of out, so data[i] belongs to out[i].
  for (ColumnBuilder& b : builders) data.push_back(b.Finish());
  return Table::Make(std::move(out), std::move(data), {}, n);
}

}  // namespace orvinta::parser

#pragma once

// The JSON forms of the table model's parts; a Table's own form is declared
// in table.h.

#include "base/error.h"
#include "jsonx/fields.h"
#include "jsonx/token.h"
#include "parser/table.h"

namespace orvinta::parser {

// A type as its name ("string", "number", "boolean", "date"); reading
// accepts exactly these.
base::Expected<void> JSONDecode(jsonx::Tag<Type>, const jsonx::Value& v, Type& out);
void JSONEncode(jsonx::Writer& w, const Type& t);

// Reads the table whose JSON form begins with first straight from the
// tokens into typed columns, without the tree JSONDecode(Tag<Table>) works
// on, so that a large table costs its columns and little more: when the
// tokens lie in a file mapping, the pages of the rows already read are let
// go as it goes (base::ReleaseMappedPages). It takes on
// the form as it is written (an object with "columns" before "rows") and
// then returns true, with exactly that value consumed and out what
// JSONDecode gives. For anything else, every table JSONDecode refuses
// included, it returns false, having consumed any number of tokens and left
// out untouched: JSONDecode on the value's tree then has the answer and the
// message.
bool ReadTableTokens(jsonx::Tokenizer& tz, const jsonx::Token& first, Table& out);

constexpr auto JSONFields(jsonx::Tag<Column>) {
  return jsonx::Fields(jsonx::Field("name", &Column::Name), jsonx::Field("type", &Column::Type));
}

constexpr auto JSONFields(jsonx::Tag<CellRef>) {
  return jsonx::Fields(jsonx::Field("row", &CellRef::Row), jsonx::Field("value", &CellRef::Value));
}

constexpr auto JSONFields(jsonx::Tag<ColumnDiag>) {
  return jsonx::Fields(jsonx::Field("name", &ColumnDiag::Name),
                       jsonx::Field("type", &ColumnDiag::Type),
                       jsonx::Field("candidate", &ColumnDiag::Candidate),
                       jsonx::Field("recognized", &ColumnDiag::Recognized),
                       jsonx::Field("total", &ColumnDiag::Total),
                       jsonx::Field("unresolved", &ColumnDiag::Unresolved),
                       jsonx::Field("reasons", &ColumnDiag::Reasons, jsonx::kOmitEmpty),
                       jsonx::Field("samples", &ColumnDiag::Samples, jsonx::kOmitEmpty));
}

}  // namespace orvinta::parser

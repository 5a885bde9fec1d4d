#pragma once

// The JSON forms of the table model's parts; a Table's own form is declared
// in table.h.

#include "base/error.h"
#include "jsonx/fields.h"
#include "parser/table.h"

namespace orvinta::parser {

// A type as its name ("string", "number", "boolean", "date"); reading
// accepts exactly these.
base::Expected<void> JSONDecode(jsonx::Tag<Type>, const jsonx::Value& v, Type& out);
void JSONEncode(jsonx::Writer& w, const Type& t);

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

#pragma once

// The size bound of the readers whose columns are the union of the keys of
// their records (JSON, YAML, TOML).
//
// Such a table has one cell for every record and every key of any record, so
// records that share few keys (or YAML merges that repeat many keys) can make
// a table far larger than its input: a 200 kB file of one-key records with
// distinct keys would ask for 10^8 cells. A dense file has at most one cell
// per two input bytes; the bound leaves room for sparse data eight times over
// and refuses what is beyond it instead of exhausting memory.

#include <algorithm>
#include <cstddef>
#include <string>

namespace orvinta::parser::internal {

inline constexpr size_t kMinRecordCells = size_t{1} << 22;
inline constexpr size_t kRecordCellsPerInputByte = 4;

// The most cells (rows times columns) a record reader builds from an input of
// the given size.
inline size_t maxRecordCells(size_t inputBytes) {
  return std::max(kMinRecordCells, inputBytes * kRecordCellsPerInputByte);
}

// The reason text for a table beyond maxRecordCells, without layer prefix.
inline std::string recordCellsMessage(size_t limit) {
  return "table too large: more than " + std::to_string(limit) +
         " cells — the records have too few keys in common";
}

}  // namespace orvinta::parser::internal

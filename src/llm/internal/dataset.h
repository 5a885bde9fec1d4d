#pragma once

// Package-internal parts of the dataset block.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "jsonx/fields.h"
#include "jsonx/writer.h"
#include "llm/dataset.h"
#include "parser/table.h"
#include "parser/table_json.h"

namespace orvinta::llm::internal {

// One column of the data payload: "name" and "type".
struct tableColumn {
  std::string Name;
  parser::Type Type = parser::Type::kString;
};
constexpr auto JSONFields(jsonx::Tag<tableColumn>) {
  return jsonx::Fields(jsonx::Field("name", &tableColumn::Name),
                       jsonx::Field("type", &tableColumn::Type));
}

// The data part of the block: the columns, every row with at least one cell
// that is not null (as indexes into Table, in table order) and the number of
// rows left out for holding only nulls. Views Table, which must outlive it.
struct tablePayload {
  std::vector<tableColumn> Columns;
  const parser::Table* Table = nullptr;
  std::vector<size_t> Rows;
  int64_t EmptyRowsOmitted = 0;
};

tablePayload newTablePayload(const parser::Table& table);

// Writes {"columns":[...],"rows":[[...],...]} and, when above 0,
// "empty_rows_omitted"; fails on a number JSON cannot hold.
void JSONEncode(jsonx::Writer& w, const tablePayload& p);

// The compact JSON of the payload of a table.
base::Expected<std::string> marshalPayload(const parser::Table& table);

// The same text handed to sink in chunks of about kPayloadChunkBytes, so
// that only one chunk is held at a time.
inline constexpr size_t kPayloadChunkBytes = size_t{64} << 10;
base::Expected<void> streamPayload(const parser::Table& table, const jsonx::Sink& sink);

// Receives the text of the dataset block piece by piece, in order.
using TextSink = std::function<void(std::string_view text)>;

// The dataset block of AppendDatasets handed to put instead: the pieces
// together are exactly the text AppendDatasets appends, the rows in chunks
// of about kPayloadChunkBytes. Errors as AppendDatasets; what was handed
// over before stays handed over.
base::Expected<void> writeDatasets(std::span<const DatasetRef> datasets, const TextSink& put);

// About the bytes of the dataset block once escaped into a JSON string, for
// sizing a request body up front: the rows extrapolated from an evenly
// spread sample of kHintSampleRows, plus a margin of a kHintMarginDivisor-th,
// so that the guess is rarely short. Never fails; only a size.
inline constexpr size_t kHintSampleRows = 1024;
inline constexpr size_t kHintMarginDivisor = 8;
inline constexpr size_t kHintFixedBytes = 1024;  // headers of one dataset
inline constexpr size_t kHintColumnBytes = 48;   // one column's payload entry
size_t escapedBlockHint(std::span<const DatasetRef> datasets);

// The marker after a cut text; 14 bytes.
inline constexpr std::string_view kTruncatedMarker = "\u2026[truncated]";

// text cut to at most n bytes: whole when it fits; TrimUTF8 to n - 14 bytes
// plus kTruncatedMarker when n is more than 14; else TrimUTF8 to n bytes.
std::string truncateUTF8(std::string_view text, size_t n);

// The context windows by model family, longest key first (keys of equal
// length in byte order).
std::span<const std::pair<std::string_view, int64_t>> contextWindows() noexcept;

}  // namespace orvinta::llm::internal

#include "llm/dataset.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "base/utf8.h"
#include "jsonx/jsonx.h"
#include "llm/internal/dataset.h"
#include "parser/table_json.h"

namespace orvinta::llm {

namespace internal {

namespace {

constexpr std::array<std::pair<std::string_view, int64_t>, 14> kFamilies = {{
    {"gpt-4.1", 1000000},
    {"gpt-4o", 120000},
    {"gpt-4-turbo", 120000},
    {"gpt-4", 8000},
    {"o3", 190000},
    {"o4-mini", 190000},
    {"claude", 190000},
    {"gemini", 900000},
    {"deepseek", 120000},
    {"glm", 128000},
    {"llama", 120000},
    {"qwen", 120000},
    {"mistral", 120000},
    {"gemma", 120000},
}};

bool rowIsEmpty(const parser::Table& t, size_t row) {
  for (size_t c = 0; c < t.ColumnCount(); ++c) {
    if (!t.At(row, c).IsNull()) return false;
  }
  return true;
}

void writeCell(jsonx::Writer& w, const parser::Cell& cell) {
  switch (cell.Kind()) {
    case parser::CellKind::kNull:
      w.Null();
      return;
    case parser::CellKind::kNumber:
      w.Double(cell.Number());
      return;
    case parser::CellKind::kBool:
      w.Bool(cell.Bool());
      return;
    case parser::CellKind::kText:
      w.String(cell.Text());
      return;
  }
}

bool keyMatchesAt(std::string_view name, size_t at, size_t len) {
  if (at > 0 && name[at - 1] != '/') return false;
  size_t end = at + len;
  if (end == name.size()) return true;
  char next = name[end];
  return !((next >= 'a' && next <= 'z') || (next >= '0' && next <= '9'));
}

}  // namespace

tablePayload newTablePayload(const parser::Table& table) {
  tablePayload p;
  p.Table = &table;
  p.Columns.reserve(table.ColumnCount());
  for (const parser::Column& c : table.Columns()) p.Columns.push_back({c.Name, c.Type});
  p.Rows.reserve(table.RowCount());
  for (size_t r = 0; r < table.RowCount(); ++r) {
    if (rowIsEmpty(table, r)) {
      ++p.EmptyRowsOmitted;
    } else {
      p.Rows.push_back(r);
    }
  }
  return p;
}

void JSONEncode(jsonx::Writer& w, const tablePayload& p) {
  w.BeginObject();
  w.Key("columns");
  jsonx::Encode(w, p.Columns);
  w.Key("rows");
  w.BeginArray();
  for (size_t r : p.Rows) {
    w.BeginArray();
    for (size_t c = 0; c < p.Table->ColumnCount(); ++c) writeCell(w, p.Table->At(r, c));
    w.EndArray();
    if (!w.Ok()) break;
  }
  w.EndArray();
  if (p.EmptyRowsOmitted > 0) {
    w.Key("empty_rows_omitted");
    w.Int(p.EmptyRowsOmitted);
  }
  w.EndObject();
}

base::Expected<std::string> marshalPayload(const parser::Table& table) {
  jsonx::Writer w;
  JSONEncode(w, newTablePayload(table));
  return std::move(w).Finish();
}

base::Expected<void> streamPayload(const parser::Table& table, const jsonx::Sink& sink) {
  jsonx::Writer w({}, sink, kPayloadChunkBytes);
  JSONEncode(w, newTablePayload(table));
  ORVINTA_RETURN_IF_ERROR(std::move(w).Finish());
  return {};
}

size_t escapedBlockHint(std::span<const DatasetRef> datasets) {
  size_t total = 0;
  std::string sample;
  std::string escaped;
  for (const DatasetRef& d : datasets) {
    const parser::Table& t = d.Table;
    const size_t rows = t.RowCount();
    const size_t step = std::max<size_t>(1, rows / kHintSampleRows);
    jsonx::Writer w;
    w.BeginArray();
    size_t sampled = 0;
    for (size_t r = 0; r < rows && w.Ok(); r += step, ++sampled) {
      w.BeginArray();
      for (size_t c = 0; c < t.ColumnCount(); ++c) writeCell(w, t.At(r, c));
      w.EndArray();
    }
    w.EndArray();
    sample.assign(w.Text());
    escaped.clear();
    jsonx::AppendString(escaped, sample);
    size_t perRowTimes = escaped.size();  // per row, times sampled
    size_t fixed = kHintFixedBytes + 2 * (d.Name.size() + d.Description.size() +
                                          d.ObservationUnit.size() + d.Grain.size());
    for (const parser::Column& c : t.Columns()) fixed += 2 * c.Name.size() + kHintColumnBytes;
    if (auto profile = profile::ToJSON(d.Profile)) fixed += profile->size() + profile->size() / 2;
    if (!d.Semantics.empty()) {
      if (auto sem = semantics::ToJSON(d.Semantics)) fixed += sem->size() + sem->size() / 2;
    }
    const size_t rowsPart = sampled == 0 ? 0 : perRowTimes / sampled * rows + perRowTimes;
    total += fixed + rowsPart + rowsPart / kHintMarginDivisor;
  }
  return total;
}

std::string truncateUTF8(std::string_view text, size_t n) {
  if (n >= text.size()) return std::string(text);
  if (n > kTruncatedMarker.size()) {
    std::string out(TrimUTF8(text, n - kTruncatedMarker.size()));
    out.append(kTruncatedMarker);
    return out;
  }
  return std::string(TrimUTF8(text, n));
}

std::span<const std::pair<std::string_view, int64_t>> contextWindows() noexcept {
  static const auto sorted = [] {
    auto v = kFamilies;
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
      if (a.first.size() != b.first.size()) return a.first.size() > b.first.size();
      return a.first < b.first;
    });
    return v;
  }();
  return sorted;
}

}  // namespace internal

namespace {

constexpr std::string_view kSemanticsHeader =
    "Column semantics (JSON; roles detected by the engine, metadata overrides included; the "
    "validator checks charts and analyses against them; sum is allowed only for "
    "measure_additive):";

base::Error marshalError(const DatasetRef& d, std::string_view what, const base::Error& cause) {
  return base::WithPrefix(
      "dataset " + base::Quote(d.Name) + ": marshal " + std::string(what) + ": ", cause);
}

}  // namespace

namespace internal {

base::Expected<void> writeDatasets(std::span<const DatasetRef> datasets, const TextSink& put) {
  const size_t n = datasets.size();
  for (size_t i = 0; i < n; ++i) {
    const DatasetRef& d = datasets[i];
    if (i > 0) put("\n");
    put("Dataset " + std::to_string(i + 1) + " of " + std::to_string(n) + " \u2014 ");
    put(base::Quote(d.Name));
    if (!d.Description.empty()) {
      put(" (");
      put(d.Description);
      put(")");
    }
    put("\nColumn profile (JSON):\n");
    auto profile = profile::ToJSON(d.Profile);
    if (!profile) return base::Unexpected(marshalError(d, "profile", profile.error()));
    put(*profile);
    if (!d.Semantics.empty()) {
      auto sem = semantics::ToJSON(d.Semantics);
      if (!sem) return base::Unexpected(marshalError(d, "semantics", sem.error()));
      put("\n");
      put(kSemanticsHeader);
      put("\n");
      put(*sem);
      if (!d.ObservationUnit.empty()) {
        put("\nOne row represents: ");
        put(d.ObservationUnit);
      }
    }
    if (!d.Grain.empty()) {
      put("\nRow grain: one row = one ");
      put(d.Grain);
      put(" (declared data contract; period_stat fits at this grain or coarser, event-like rows "
          "fit group_stat)");
    }
    put("\nData (JSON):\n");
    // Streamed: the rows are never held a second time.
    auto data = streamPayload(d.Table, [&put](std::string_view chunk) {
      put(chunk);
      return base::Expected<void>{};
    });
    if (!data) return base::Unexpected(marshalError(d, "data", data.error()));
    put("\n");
  }
  return {};
}

}  // namespace internal

base::Expected<void> AppendDatasets(std::string& out, std::span<const DatasetRef> datasets) {
  return internal::writeDatasets(datasets, [&out](std::string_view text) { out.append(text); });
}

base::Expected<int64_t> PromptDataSize(std::span<const DatasetRef> datasets) {
  int64_t total = 0;
  for (const DatasetRef& d : datasets) {
    auto profile = profile::ToJSON(d.Profile);
    if (!profile) return base::Unexpected(marshalError(d, "profile", profile.error()));
    int64_t dataBytes = 0;
    auto data = internal::streamPayload(d.Table, [&dataBytes](std::string_view chunk) {
      dataBytes += static_cast<int64_t>(chunk.size());
      return base::Expected<void>{};
    });
    if (!data) return base::Unexpected(marshalError(d, "data", data.error()));
    total += static_cast<int64_t>(profile->size()) + dataBytes;
  }
  return total;
}

int64_t EstimateTokens(int64_t bytes) noexcept {
  if (bytes <= 0) return 0;
  return bytes / 3 + (bytes % 3 != 0 ? 1 : 0);
}

ContextWindow ContextLimit(std::string_view model) {
  std::string name = base::ToLowerText(model);
  for (const auto& [key, tokens] : internal::contextWindows()) {
    for (size_t at = name.find(key); at != std::string::npos; at = name.find(key, at + 1)) {
      if (internal::keyMatchesAt(name, at, key.size())) return ContextWindow{tokens, true};
    }
  }
  return {};
}

ContextFitResult ContextFit(std::string_view model, int64_t bytes) {
  ContextWindow w = ContextLimit(model);
  return ContextFitResult{.Tokens = EstimateTokens(bytes), .Window = w.Tokens, .Found = w.Found};
}

std::string_view TrimUTF8(std::string_view text, size_t n) noexcept {
  if (n >= text.size()) return text;
  std::string_view cut = text.substr(0, n);
  while (!cut.empty()) {
    base::DecodedRune r = base::DecodeLastRune(cut, cut.size());
    if (r.rune != base::kReplacementChar || r.size != 1) break;
    cut.remove_suffix(1);
  }
  return cut;
}

}  // namespace orvinta::llm

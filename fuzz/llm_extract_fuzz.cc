// The extraction reply check and the grounding of numbers on arbitrary
// bytes: the input is a source text, a NUL byte and a model reply. Nothing
// may crash, hang or leak; an accepted dataset keeps the record's promises
// (one row source, kind and binding flag per row, every source a fragment of
// the text, the size limits), and the indexed grounding agrees with the
// plain reading of the whole text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "llm/internal/extract.h"

namespace {

namespace ix = orvinta::llm::internal;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkDatasets(std::string_view text, std::string_view reply) {
  auto got = ix::parseExtractResponse(reply, text);
  if (!got) {
    check(!got.error().Message().empty());
    return;
  }
  const std::string normalized = ix::normalizeSourceText(text);
  check(!got->empty() && got->size() <= ix::kMaxExtractDatasets);
  for (const orvinta::llm::ExtractedDataset& d : *got) {
    check(!d.Name.empty() && orvinta::base::TrimSpace(d.Name) == d.Name);
    check(d.Description.size() <= ix::kMaxExtractDescriptionBytes);
    check(d.Quotes.size() <= ix::kMaxExtractQuotes);
    check(d.VerifiedOrigin == !d.Quotes.empty());
    const size_t rows = d.Table.RowCount();
    check(d.RowSources.size() == rows && d.RowKinds.size() == rows &&
          d.BindingConfirmed.size() == rows);
    for (size_t r = 0; r < rows; ++r) {
      const std::string& s = d.RowSources[r];
      check(s.empty() || normalized.find(s) != std::string::npos);
      check(orvinta::base::RuneCount(s) <= ix::kMaxRowSourceRunes);
      check(!d.BindingConfirmed[r] || !s.empty());
      const std::string& k = d.RowKinds[r];
      check(k == "fact" || k == "plan" || k == "correction");
    }
    if (d.Units) {
      check(!d.Units->empty());
      for (const auto& [column, unit] : *d.Units) {
        check(!unit.empty() && unit.size() <= ix::kMaxExtractUnitBytes);
        check(d.Table.ColumnIndex(column) >= 0);
      }
    }
    check(d.EntityColumn.empty() || d.Table.ColumnIndex(d.EntityColumn) >= 0);
    check(d.PeriodColumn.empty() || d.Table.ColumnIndex(d.PeriodColumn) >= 0);
  }
}

void checkGrounding(std::string_view text, std::string_view bytes) {
  const std::string normalized = ix::normalizeSourceText(text);
  // Collapsing white space changes no token.
  check(ix::sourceTokens(normalized) == ix::sourceTokens(text));
  const ix::tokenIndex index(normalized);
  // Numbers from the reply's bytes, a few at most.
  for (size_t at = 0, n = 0; at + sizeof(double) <= bytes.size() && n < 8;
       at += sizeof(double), ++n) {
    double x;
    std::memcpy(&x, bytes.data() + at, sizeof x);
    ix::grounding plain = ix::groundNumberInfo(text, x);
    check(ix::numberGrounder(x).In(index) == plain);
    check(!plain.ambiguous || plain.found);
  }
  // The fragment finder against a plain search, for pieces of the text.
  const ix::fragmentFinder finder(normalized);
  for (size_t from = 0, n = 0; from < normalized.size() && n < 8; from += 1 + from / 2, ++n) {
    std::string fragment =
        ix::normalizeSourceText(std::string_view(normalized).substr(from, 1 + n * 7));
    if (fragment.empty()) continue;
    const size_t first = normalized.find(fragment);
    check(first != std::string::npos);
    const bool unique = normalized.find(fragment, first + fragment.size()) == std::string::npos;
    const ix::fragmentFinder::found got = finder.Find(fragment);
    check(got.start == first && got.unique == unique);
  }
  for (double x : {0.0, 12.0, 12.5, 1234.0, 120000.0, -3.25}) {
    check(ix::numberGrounder(x).In(index) == ix::groundNumberInfo(text, x));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\0');
  std::string_view text = input.substr(0, cut);
  std::string_view reply =
      cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  auto messages = ix::buildExtractMessages(text, {});
  check(messages.has_value() == !orvinta::base::TrimSpace(text).empty());
  checkDatasets(text, reply);
  checkGrounding(text, reply);
  return 0;
}

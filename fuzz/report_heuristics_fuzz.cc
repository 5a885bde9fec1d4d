// The page without the model on arbitrary CSV: whatever table the reader
// makes, choosing, validating and aggregating its charts must not crash or
// hang, a page that comes out has charted sections only, and every section
// aggregates.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "parser/csv_reader.h"
#include "report/internal/state.h"

namespace {
namespace report = orvinta::report;
void require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto table = orvinta::parser::parseCSV(std::string(reinterpret_cast<const char*>(data), size));
  if (!table) return 0;
  const orvinta::parser::Table tables[] = {*table};
  std::vector<orvinta::llm::DatasetRef> refs = report::tableRefs(tables, {});
  report::RunMeta meta;
  auto page = report::heuristicPage(tables, refs, &meta, {});
  if (!page) {
    require(report::ExitCodeOf(page.error()) == 1);
    return 0;
  }
  require(!page->page.Sections.empty() && !page->page.Title.empty());
  for (const auto& s : page->page.Sections) require(s.Chart.has_value());
  auto aggs = report::SectionAggs(page->page, tables, refs);
  require(aggs.has_value() && aggs->size() == page->page.Sections.size());
  return 0;
}

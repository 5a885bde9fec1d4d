#include <string>
#include <utility>

#include "base/text.h"
#include "jsonx/jsonx.h"
#include "results/results.h"

namespace orvinta::results {

base::Expected<void> Registry::Add(Result r) {
  if (r.ID.empty()) return base::Unexpected("results: empty result id");
  if (index_.contains(r.ID)) {
    return base::Unexpected("results: duplicate result id " + base::Quote(r.ID));
  }
  index_.emplace(r.ID, results_.size());
  results_.push_back(std::move(r));
  return {};
}

base::Expected<std::string> Registry::JSON() const {
  if (results_.empty()) return std::string("[]");
  return jsonx::Marshal(results_);
}

Registry NewRegistry() { return Registry(); }

// Placeholders until the catalog and the executors are in; the records of
// results.h are final.
const std::vector<CatalogEntry>& Catalog() {
  static const std::vector<CatalogEntry> entries;
  return entries;
}

const std::vector<Operation>& CatalogOps() {
  static const std::vector<Operation> ops;
  return ops;
}

base::Expected<void> ValidateItem(const parser::Table&, AnalysisItem&) {
  return base::Unexpected("results: not built yet");
}

base::Expected<Result> ExecuteItem(const parser::Table&, AnalysisItem&) {
  return base::Unexpected("results: not built yet");
}

}  // namespace orvinta::results

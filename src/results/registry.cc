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

}  // namespace orvinta::results

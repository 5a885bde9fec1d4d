// Placeholder bodies of the phase methods until each phase has its source.

#include "llm/client.h"

namespace orvinta::llm {

namespace {
base::Error notBuilt() { return base::Error("llm: phase not available yet"); }
}  // namespace

base::Expected<::orvinta::llm::VizBrief> Client::VizBrief(const base::Context&,
                                                          std::span<const DatasetRef>,
                                                          const std::vector<std::string>&) const {
  return base::Unexpected(notBuilt());
}
base::Expected<::orvinta::llm::AnalysisBrief> Client::AnalysisBrief(
    const base::Context&, std::span<const DatasetRef>, const std::vector<std::string>&) const {
  return base::Unexpected(notBuilt());
}
base::Expected<::orvinta::llm::AnalysisPlan> Client::AnalysisPlan(
    const base::Context&, std::span<const DatasetRef>, const ::orvinta::llm::AnalysisBrief*,
    const std::vector<std::string>&) const {
  return base::Unexpected(notBuilt());
}
base::Expected<::orvinta::llm::Findings> Client::Findings(const base::Context&,
                                                          std::span<const DatasetRef>,
                                                          const ::orvinta::llm::AnalysisBrief*,
                                                          std::string_view,
                                                          const std::vector<std::string>&) const {
  return base::Unexpected(notBuilt());
}
base::Expected<plan::Page> Client::GeneratePage(const base::Context&, std::span<const DatasetRef>,
                                                const PageContext*,
                                                const std::vector<std::string>&) const {
  return base::Unexpected(notBuilt());
}
base::Expected<plan::Brief> Client::BriefPlan(const base::Context&, std::string_view,
                                              std::string_view, std::span<const DatasetRef>,
                                              const std::vector<std::string>&) const {
  return base::Unexpected(notBuilt());
}

std::vector<ChartType> Catalog() { return {}; }
std::span<const PromptVersion> PromptVersions() noexcept { return {}; }

}  // namespace orvinta::llm

// The steps of the program.

#include "report/internal/state.h"

namespace orvinta::report {

const runSteps& defaultSteps() {
  static const runSteps steps{
      .resolve = [] { return llm::Resolve(); },
      .tableRefs = tableRefs,
      .buildPage = buildPage,
      .sectionAggs = SectionAggs,
      .namedTables = NamedTables,
      .axisUnitsOf = AxisUnitsOf,
      .provenanceView = provenanceView,
      .renderPage = render::RenderPage,
      .writeRunArtifact = writeTableArtifact,
      .runBriefPlan = runBriefPlan,
      .tryBriefPlan = tryBriefPlan,
      .extractDatasets = extractDatasets,
      .observers = llmObservers,
      .backoff = {},
      .steadyNow = [] { return std::chrono::steady_clock::now(); },
      .localNow = [] { return base::Time::NowLocal(); },
  };
  return steps;
}

}  // namespace orvinta::report

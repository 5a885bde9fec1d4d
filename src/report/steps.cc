// The steps of the program, and STAND-INS for the steps that other parts of
// the package fill. Each stand-in ends the run with an internal error (exit
// code 1) where its step would run; none makes up a page. The coordinator
// removes a stand-in here when its step is merged.

#include "base/utf8.h"
#include "report/internal/state.h"

namespace orvinta::report {

const base::Error& errStepNotBuilt() {
  static const base::Error e = base::Error::Sentinel("report: step not part of this build");
  return e;
}

base::Error stepNotBuilt(std::string_view step) {
  std::string msg = "internal error: ";
  msg.append(step);
  msg.append(" is not part of this build");
  return FailCause(kExitGeneric, errStepNotBuilt(), std::move(msg));
}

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

// ---- STAND-INS ----

base::Expected<Result> runBriefPlan(runState&, std::string_view, const InputBytes&,
                                    std::string_view, const parser::Table&, std::string_view,
                                    const plan::Brief&) {
  return base::Unexpected(stepNotBuilt("the brief track"));
}

base::Expected<std::optional<Result>> tryBriefPlan(runState& st, const base::Context&,
                                                   std::string_view, const InputBytes&,
                                                   std::string_view, const parser::Table&) {
  // Runs that the question path would decline go on to the regular report.
  if (base::TrimSpace(st.prompt).empty() || st.deep || st.noLLM || st.brief) {
    return std::optional<Result>{};
  }
  return base::Unexpected(stepNotBuilt("the question path"));
}

}  // namespace orvinta::report

// The page of a table track without the model.

#include "report/internal/state.h"

namespace orvinta::report {

namespace {

constexpr std::string_view kOriginHeuristics = "heuristics (--no-llm)";
constexpr std::string_view kTrackVisualization = "visualization";
constexpr std::string_view kDeepWithoutLLM =
    "--deep requires the LLM: autonomous analysis cannot run with --no-llm heuristics";

}  // namespace

base::Expected<pagePlan> buildPageNoModel(runState& st, std::span<const parser::Table> tables,
                                          std::span<const llm::DatasetRef> refs) {
  // --deep is refused before any progress stage starts, so no stage is left open by this exit.
  if (st.deep) return base::Unexpected(Fail(kExitInput, std::string(kDeepWithoutLLM)));
  RunMeta meta;
  meta.Track = std::string(kTrackVisualization);
  meta.Origin = std::string(kOriginHeuristics);
  meta.Tool = st.tableToolLabel();
  st.prog->Start(kStageHeuristics);
  // meta goes in by address, so heuristicPage sees the track, origin and tool set just above.
  auto hp = heuristicPage(tables, refs, &meta, {});
  if (!hp) {
    // The stage started above must be ended on every path; here it ends as failed before the error
    // goes up.
    st.prog->Fail();
    return base::Unexpected(hp.error());
  }
  st.prog->Done();
  pagePlan pp;
  // The page, note and aggregates are moved out of hp; hp is not read afterwards.
  pp.page = std::move(hp->page);
  pp.meta = std::move(meta);
  pp.note = std::move(hp->note);
  pp.aggregates = std::move(hp->aggregates);
  return pp;
}

}  // namespace orvinta::report

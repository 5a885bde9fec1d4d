// The steps of the program.

#include "report/internal/tracks.h"

namespace orvinta::report {

// Built on first call and shared by every caller, each slot naming the default function for one
// run step.
const runSteps& defaultSteps() {
  static const runSteps steps{
      .buildPage = buildPage,
      .renderPage = render::RenderPage,
      .writeRunArtifact = writeTableArtifact,
      .tryBriefPlan = tryBriefPlan,
      .extractDatasets = extractDatasets,
  };
  return steps;
}

}  // namespace orvinta::report

#pragma once

// The threshold chart of the brief page.

#include <vector>

#include "jsonx/value.h"
#include "plan/plan.h"
#include "render/brief.h"

namespace orvinta::render {

// A threshold chart as the page script draws it: the spec (four layers: the
// measured line, the threshold as a dashed rule, the highlighted points as
// squares, and their labels) and one data row per chart row, mapping the x
// column to X and the y column to Y; a highlighted row also carries "_hl"
// true and "_lbl" its label. Column names are used as fields unescaped.
struct briefChartSpec {
  plan::ChartSpec Spec;
  std::vector<jsonx::Value> Rows;
};
briefChartSpec briefThresholdSpec(const BriefThresholdChart& chart);

}  // namespace orvinta::render

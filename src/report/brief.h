#pragma once

// The brief track's computations and their results.
//
// A brief plan answers one reader's question from a few computations over
// one table. ExecuteBrief runs them after the plan passed
// plan::ValidateBriefStructure and plan::BindBrief: each computation gives a
// BriefResult with a value tree that the plan's answer and blocks address by
// field paths (Resolve, ResolveBriefValue), typed detail that the brief page
// view reads, and, when the data give no answer, a Russian reason text.
//
//   ORVINTA_ASSIGN_OR_RETURN(report::BriefRun run, report::ExecuteBrief(brief, table));
//   if (auto v = run.Resolve("cap", "within.load")) use(*v);
//
// Execution is pure and runs on the caller's task: no files, no model, no
// state between calls. Each operation is one pass over the table plus a sort
// of what it keeps.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jsonx/value.h"
#include "parser/table.h"
#include "plan/plan.h"
#include "render/brief.h"
#include "runart/runart.h"

namespace orvinta::report {

// One measurement of a threshold step: the row's position in the table
// (from 0) and its two values.
struct BriefObservation {
  int64_t RowIndex = 0;
  double X = 0;
  double Y = 0;
  friend bool operator==(const BriefObservation&, const BriefObservation&) = default;
};

// A load measured with differing values: its values ascending (ties in row
// order) and the rows they came from, parallel to Ys.
struct BriefAmbiguity {
  double X = 0;
  std::vector<double> Ys;
  std::vector<int64_t> Rows;
  friend bool operator==(const BriefAmbiguity&, const BriefAmbiguity&) = default;
};

// What a "threshold_step" computation found. A load (x) is within the
// threshold when every value (y) measured at it is at most the threshold.
struct BriefThresholdStep {
  double Threshold = 0;
  // The largest load within the threshold, by its representative (the
  // largest value measured there, the first such row).
  std::optional<BriefObservation> Within;
  // The smallest load above Within, by its representative.
  std::optional<BriefObservation> Next;
  std::vector<BriefAmbiguity> Ambiguous;  // ascending by load
  int64_t NValid = 0;                     // rows with two finite numbers
  int64_t NExcluded = 0;                  // every other row
  int64_t NWithin = 0;                    // distinct loads within the threshold
  friend bool operator==(const BriefThresholdStep&, const BriefThresholdStep&) = default;
};

struct BriefRankRow {
  int64_t RowIndex = 0;
  std::string Label;
  double Value = 0;
  friend bool operator==(const BriefRankRow&, const BriefRankRow&) = default;
};

// What a "rank_table" computation kept: the ranked rows cut to the limit.
struct BriefRankTable {
  std::vector<BriefRankRow> Rows;
  int64_t Limit = 0;   // the plan's limit as given
  int64_t NTotal = 0;  // qualifying rows before the cut
  friend bool operator==(const BriefRankTable&, const BriefRankTable&) = default;
};

// The result of one computation.
struct BriefResult {
  std::string ID;
  std::string Op;
  // The addressable result: objects, lists, numbers (always doubles, counts
  // and row positions included) and texts. Present on every path.
  jsonx::Value Value;
  // Empty when the computation answered, else why it could not (Russian).
  std::string Insufficient;
  std::optional<BriefThresholdStep> ThresholdStep;  // "threshold_step" only
  std::optional<BriefRankTable> RankTable;          // "rank_table" only
};

// An executed brief plan. Results holds one entry per computation in the
// plan's order; the id index refers to those entries, which never move once
// indexed (a copy indexes its own entries).
class BriefRun {
 public:
  BriefRun() = default;
  BriefRun(const BriefRun& other);
  BriefRun& operator=(const BriefRun& other);
  BriefRun(BriefRun&&) noexcept = default;
  BriefRun& operator=(BriefRun&&) noexcept = default;

  plan::Brief Brief;      // the plan as executed
  parser::Table Dataset;  // the table it ran on
  const std::vector<BriefResult>& Results() const noexcept { return results_; }

  // The result of a computation id; null for an unknown id.
  const BriefResult* ResultByID(std::string_view id) const;

  // ResolveBriefValue on the result of a computation id; nothing for an
  // unknown id.
  std::optional<jsonx::Value> Resolve(std::string_view id, std::string_view path) const;

 private:
  friend base::Expected<BriefRun> ExecuteBrief(const plan::Brief& brief,
                                               const parser::Table& table);
  void reindex();

  std::vector<BriefResult> results_;
  std::map<std::string, const BriefResult*, std::less<>> byID_;
};

// Runs every computation of the brief on the table, in the plan's order. The
// first error ends the execution (no partial run):
//   "report: computation %q: op %q needs two columns — validate the brief first (#189)"
//   "report: brief op %q has no executor"
//   "report: computation %q: %w" around a threshold_step precondition:
//     "threshold_step needs two columns and a threshold",
//     "threshold_step needs two distinct columns, got %q twice",
//     "threshold value must be finite",
//     "columns %v not found — bind the brief first (#189)".
// Too little data is no error: the result then carries its reason.
base::Expected<BriefRun> ExecuteBrief(const plan::Brief& brief, const parser::Table& table);

// The value a field path addresses in a value tree ("within.load",
// "rows[0].region", "n_rows"); nothing for a path that ValidBriefFieldPath
// refuses, a missing key, a value of the wrong kind or an index out of range.
std::optional<jsonx::Value> ResolveBriefValue(const jsonx::Value& tree, std::string_view path);

// The brief page's content of an executed plan: the question, the answer
// with its comparison and base (or why there is none), the limitation and
// one block per plan block, a block that cannot be drawn as a text block
// saying why. lang is the page language ("" for the plan's own); it chooses
// only the number forms of the answer, its comparison and its base. Never
// fails.
render::BriefPageData BriefPageDataOf(const BriefRun& run, std::string_view lang,
                                      const plan::Brief& brief);

// The origin of a brief plan the caller wrote (no model call), in the run
// meta of the run and of its replay.
inline constexpr std::string_view kAgentBriefOrigin = "agent brief plan (0 LLM calls)";

// The brief page of a stored run artifact, rendered again without any model
// call: the stored plan is checked, bound to the first dataset's table and
// executed again, then laid out with title and lang (empty: the artifact's
// "lang") and the stored run meta as it is (without one: track "brief" and
// the origin "agent brief plan (0 LLM calls)"). Writes nothing. Errors:
//   "runart: artifact has no brief plan to replay" (no plan or no dataset)
//   "brief plan: %v" (the structural checks)
//   "brief plan does not bind to the artifact data: %v"
//   ExecuteBrief's and RenderBriefPage's errors unchanged.
base::Expected<std::string> ReplayBrief(const runart::Artifact& artifact, std::string_view title,
                                        std::string_view lang);

}  // namespace orvinta::report

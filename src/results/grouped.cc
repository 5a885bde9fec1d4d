/*
 * Computes grouped and per-period aggregate statistics for an analysis item and fills a Result
 * with the listed groups and valid/excluded counts. executeGroupStat groups the table by the
 * item's first column with one aggregate and lists the highest values first. executePeriodStat
 * first derives a period label per row from a date column, caching labels by UTC day and by short
 * text. It appends those labels as an internal string column and groups by it in label order. Both
 * paths turn the transform output into Lines through groupsFromTransform, then truncate and finish
 * through complete.
 */
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/big_alloc.h"
#include "base/bytes.h"
#include "base/hash.h"
#include "base/text.h"
#include "base/time.h"
#include "results/internal/stats.h"
#include "results/results.h"
#include "transform/transform.h"

namespace orvinta::results::internal {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Days whose period label is remembered, direct-mapped.
constexpr size_t kDayCacheSlots = 4096;
// Short date texts whose label is remembered, direct-mapped.
constexpr size_t kTextCacheSlots = 8192;

// Rounds toward negative infinity, unlike C++ division, which truncates. For example, a=-1 and
// b=86400 give q=0 with a nonzero remainder and differing signs, so the result is -1, the day
// before the epoch.
int64_t floorDiv(int64_t a, int64_t b) noexcept {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The measure column: the last one, unless the aggregate counts rows.
std::string itemMeasure(const AnalysisItem& item) {
  // A count needs no measure, and an item with fewer than two columns has none, so the empty
  // string is returned.
  if (item.Agg == "count" || item.Columns.size() < 2) return {};
  return item.Columns.back();
}

// The one aggregate of a grouped or period statistic.
transform::Agg groupAggSpec(const std::string& agg, const std::string& measure) {
  // The name "mean" becomes the transform's "avg"; any other name passes through unchanged.
  if (agg == "count") return transform::Agg{.Column = "", .Op = "count", .Den = ""};
  if (agg == "mean") return transform::Agg{.Column = measure, .Op = "avg", .Den = ""};
  return transform::Agg{.Column = measure, .Op = agg, .Den = ""};
}

void markUnavailable(Result& res, std::string_view reason) {
  res.Available = false;
  res.Reason = std::string(reason);
}

// The common end of both statistics: the kept lines and the counts over all.
void complete(Result& res, Lines& l, size_t first, size_t count) {
  // Moves the range [first, first+count) out of l, leaving moved-from elements behind; the caller
  // must pass a range within l.lines.
  res.Groups.assign(
      std::make_move_iterator(l.lines.begin() + static_cast<ptrdiff_t>(first)),
      std::make_move_iterator(l.lines.begin() + static_cast<ptrdiff_t>(first + count)));
  // sumN covers every group, not only the listed ones. NExcluded is therefore whatever NTotal res
  // arrived with, minus the rows counted in any group.
  res.NValid = l.sumN;
  res.NExcluded = res.NTotal - res.NValid;
  res.Available = true;
}

}  // namespace

Lines groupsFromTransform(std::string_view agg, const transform::DetailedOutput& out) {
  Lines l;
  const parser::Table& t = out.Table;
  // Shares are computed only for count and sum, the aggregates whose group values add up to a
  // whole.
  bool additive = agg == "count" || agg == "sum";
  double total = 0;
  bool negative = false;
  for (size_t i = 0; i < t.RowCount(); ++i) {
    GroupStat g;
    if (t.ColumnCount() > 0) {
      if (parser::Cell c = t.At(i, 0); c.IsText()) g.Label = std::string(c.Text());
    }
    // N stays at its default when the transform gave no stats for the row. Otherwise it is Rows
    // for a count and NValid of the first aggregate for the rest.
    if (i < out.AggStats.size() && !out.AggStats[i].empty()) {
      const transform::CellStats& st = out.AggStats[i][0];
      g.N = agg == "count" ? st.Rows : st.NValid;
    }
    if (t.ColumnCount() > 1) {
      if (parser::Cell c = t.At(i, 1); c.IsNumber()) g.Value = c.Number();
    }
    if (g.Value) {
      l.anyValue = true;
      if (additive) {
        total += *g.Value;
        if (*g.Value < 0) negative = true;
      }
    }
    l.sumN += g.N;
    l.lines.push_back(std::move(g));
  }
  // A total that overflowed is no base for shares: every share would read 0.
  if (additive && l.anyValue && !negative && total > 0 && std::isfinite(total)) {
    for (GroupStat& g : l.lines) {
      // With values 30 and 10 the total is 40, giving shares 0.75 and 0.25. A negative value or a
      // zero total leaves every Share unset.
      if (g.Value) g.Share = *g.Value / total;
    }
  }
  return l;
}

// first is 0 for a Sunday start and 1 (Monday) otherwise. For example, weekday 3 with first 1
// steps back 2 days, while a day already on the start steps back 0.
int64_t weekStart(int64_t days, const Calendar* calendar) noexcept {
  int first = calendar != nullptr && calendar->WeekStart == "sun" ? 0 : 1;
  int weekday = base::WeekdayFromDays(days);
  return days - (weekday - first + 7) % 7;
}

// A fiscal year is labelled by the calendar year it begins in. With start 4, month 2 of 2024 gives
// fy 2023 and offset ((2-4)%12+12)%12 = 10, so the label is "2023-FQ4". Month 4 gives offset 0 and
// FQ1.
std::string fiscalQuarterLabel(int64_t year, int month, int64_t start) {
  int64_t fy = month < start ? year - 1 : year;
  int64_t offset = ((month - start) % 12 + 12) % 12;
  return std::to_string(fy) + "-FQ" + std::to_string(offset / 3 + 1);
}

std::string periodLabel(double seconds, std::string_view grain, const Calendar* calendar) {
  auto sec = static_cast<int64_t>(seconds);
  int64_t days = floorDiv(sec, kSecondsPerDay);
  if (grain == "week") {
    return base::FormatDate(base::Time::FromUnix(weekStart(days, calendar) * kSecondsPerDay, 0));
  }
  // A FiscalYearStart of 1, or no calendar, falls through to calendar quarters. Any grain other
  // than week or quarter gets a month label.
  if (grain == "quarter" && calendar != nullptr && calendar->FiscalYearStart > 1) {
    base::CivilDate c = base::CivilFromDays(days);
    return fiscalQuarterLabel(c.year, c.month, calendar->FiscalYearStart);
  }
  return transform::PeriodLabel(base::Time::FromUnix(sec, 0),
                                grain == "quarter" ? "quarter" : "month");
}

base::Expected<Result> executeGroupStat(const parser::Table& t, const AnalysisItem& item,
                                        Result res) {
  transform::Agg agg = groupAggSpec(item.Agg, itemMeasure(item));
  transform::Spec spec;
  spec.GroupBy = {item.Columns[0]};
  spec.Aggs = {agg};
  // Sorting by aggregate descending, with ties broken by label ascending, puts the groups kept by
  // the truncation below first.
  spec.Sort = {transform::SortRule{.Field = agg.Name(), .Desc = true},
               transform::SortRule{.Field = item.Columns[0], .Desc = false}};
  auto out = transform::ApplyDetailed(t, spec);
  if (!out) return base::Unexpected(base::WithPrefix("results: group_stat: ", out.error()));
  Lines l = groupsFromTransform(item.Agg, *out);
  if (l.lines.empty()) {
    markUnavailable(res, "group column has no non-null values in the sample");
    return res;
  }
  if (!l.anyValue) {
    markUnavailable(res, "no group has a valid aggregate (no valid observations of the measure)");
    return res;
  }
  // Shares were computed over every group before truncation, so the listed shares need not sum to
  // 1.
  size_t keep = l.lines.size();
  if (keep > kMaxListedGroups) {
    res.Limit += "; only the top " + std::to_string(kMaxListedGroups) + " of " +
                 std::to_string(keep) +
                 " groups are listed; shares are of the full total over all groups";
    keep = kMaxListedGroups;
  }
  complete(res, l, 0, keep);
  return res;
}

base::Expected<Result> executePeriodStat(const parser::Table& t, const AnalysisItem& item,
                                         Result res) {
  // WithColumn adds kPeriodColumn below, so a source column of that name would clash.
  if (t.ColumnIndex(kPeriodColumn) >= 0) {
    return base::Unexpected("results: period_stat: source column " + base::Quote(kPeriodColumn) +
                            " collides with the internal period column");
  }
  int dc = t.ColumnIndex(item.Columns[0]);
  if (dc < 0) {
    return base::Unexpected("results: dataset " + base::Quote(item.Dataset) + " has no column " +
                            base::Quote(item.Columns[0]));
  }
  // Points into item's optional, so it stays valid only while item lives.
  const Calendar* calendar = item.Calendar ? &*item.Calendar : nullptr;

  // The label of every row as an id into the distinct labels, -1 for a row
  // without a date value. A row's label depends only on its UTC day, so
  // labels are cached by day; and the same short text always has the same
  // label (or none), so those are cached by their words first.
  const parser::ColumnData& dates = t.Data(static_cast<size_t>(dc));
  // Cells that are not text keep -1 and become null in the period column.
  base::BigVector<int32_t> ids(t.RowCount(), -1);
  std::vector<std::string> labels;
  std::unordered_map<std::string, int32_t> byLabel;
  struct DaySlot {
    int64_t day = 0;
    int32_t id = -1;
  };
  struct TextSlot {
    base::TextWords words;
    size_t size = 0;  // 0: empty (an empty text is never a date)
    int32_t id = -1;
  };
  std::vector<DaySlot> days(kDayCacheSlots);
  std::vector<TextSlot> texts(kTextCacheSlots);
  auto labelOf = [&](const parser::Cell& c) -> int32_t {
    std::optional<double> seconds = dateValue(c);
    if (!seconds) return -1;
    int64_t day = floorDiv(static_cast<int64_t>(*seconds), kSecondsPerDay);
    // The unsigned cast maps negative days into range. A colliding day simply replaces the slot,
    // and id < 0 marks an unused slot because day 0 is itself a real day.
    DaySlot& slot = days[static_cast<uint64_t>(day) % kDayCacheSlots];
    if (slot.id < 0 || slot.day != day) {
      std::string label = periodLabel(*seconds, item.Grain, calendar);
      // A new label gets the next index, and a repeated label reuses its id, so labels stays
      // distinct and ids index into it.
      auto [at, fresh] = byLabel.try_emplace(label, static_cast<int32_t>(labels.size()));
      if (fresh) labels.push_back(std::move(label));
      slot = DaySlot{day, at->second};
    }
    return slot.id;
  };
  for (size_t r = 0; r < t.RowCount(); ++r) {
    parser::Cell c = dates.At(r);
    if (!c.IsText()) continue;
    std::string_view text = c.Text();
    // Texts that are empty or longer than kWordBytes bypass the text cache, whose key only holds
    // texts that fit in TextWords. Empty texts must also bypass it so they cannot match a slot
    // marked empty by size 0.
    if (text.empty() || text.size() > base::kWordBytes) {
      ids[r] = labelOf(c);
      continue;
    }
    base::TextWords w = base::WordsOf(text);
    auto h =
        static_cast<size_t>(base::FoldedMultiply(w.w[0] ^ base::kHashSeed, w.w[1] ^ text.size()));
    TextSlot& slot = texts[h % kTextCacheSlots];
    // A slot matches only on equal size and words, so a hash collision just replaces it. The
    // cached id may be -1, which lets repeated non-date texts skip dateValue.
    if (slot.size != text.size() || !(slot.words == w)) slot = TextSlot{w, text.size(), labelOf(c)};
    ids[r] = slot.id;
  }

  // The period column: each label once in a heap that the cells view. Rows
  // without a date value hold null, so grouping leaves them out just as if
  // they had been dropped.
  auto heap = std::make_shared<std::string>();
  std::vector<size_t> offsets;
  for (const std::string& label : labels) {
    // Labels are concatenated with no separator; each view takes its start from offsets and its
    // length from labels.
    offsets.push_back(heap->size());
    heap->append(label);
  }
  // The heap is complete before any view is taken, since a later append could move its bytes.
  parser::TextHeap shared = base::ShareView(heap, *heap);
  parser::ColumnBuilder b(parser::Type::kString, shared);
  b.Reserve(ids.size());
  for (int32_t id : ids) {
    if (id < 0) {
      b.AppendNull();
      continue;
    }
    auto k = static_cast<size_t>(id);
    b.AppendText(std::string_view(shared->data() + offsets[k], labels[k].size()));
  }
  ORVINTA_ASSIGN_OR_RETURN(
      parser::Table periods,
      t.WithColumn(parser::Column{std::string(kPeriodColumn), parser::Type::kString}, b.Finish()));

  transform::Spec spec;
  spec.GroupBy = {std::string(kPeriodColumn)};
  spec.Aggs = {groupAggSpec(item.Agg, itemMeasure(item))};
  // Labels are sorted ascending, and the truncation below keeps the tail of that order.
  spec.Sort = {transform::SortRule{.Field = std::string(kPeriodColumn), .Desc = false}};
  auto out = transform::ApplyDetailed(periods, spec);
  if (!out) return base::Unexpected(base::WithPrefix("results: period_stat: ", out.error()));
  Lines l = groupsFromTransform(item.Agg, *out);
  if (l.lines.empty()) {
    markUnavailable(res, "no rows with a parseable date in the sample");
    return res;
  }
  if (!l.anyValue) {
    markUnavailable(res, "no period has a valid aggregate (no valid observations of the measure)");
    return res;
  }
  size_t n = l.lines.size();
  size_t keep = n;
  if (keep > kMaxListedGroups) {
    res.Limit += "; only the latest " + std::to_string(kMaxListedGroups) + " of " +
                 std::to_string(n) + " periods are listed";
    keep = kMaxListedGroups;
  }
  // first = n - keep drops the earliest n - keep lines and keeps the last keep.
  complete(res, l, n - keep, keep);
  return res;
}

}  // namespace orvinta::results::internal

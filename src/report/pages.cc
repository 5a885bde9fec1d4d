// The conversions between the run's tables and what the page planner, the
// validator and the renderer take, and the page built without the model.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>

#include "base/parallel.h"
#include "base/text.h"
#include "heuristics/heuristics.h"
#include "profile/profile.h"
#include "report/internal/state.h"
#include "transform/transform.h"

namespace orvinta::report {

namespace {

constexpr std::string_view kDefaultPageTitle = "Orvinta";
constexpr std::string_view kDefaultHeading = "Chart";
constexpr std::string_view kFactKind = "fact";

std::string datasetName(std::span<const llm::DatasetRef> refs, size_t i) {
  if (i < refs.size() && !refs[i].Name.empty()) return refs[i].Name;
  return std::string(kDefaultDataset);
}

bool emptyProfile(const profile::Profile& p) { return p.Rows == 0 && p.Columns.empty(); }

// The contract's roles of reference i; absent without semantics.
std::optional<semantics::Roles> rolesOf(std::span<const llm::DatasetRef> refs, size_t i) {
  if (i >= refs.size() || refs[i].Semantics.empty()) return std::nullopt;
  return semantics::RoleMapOf(refs[i].Semantics);
}

// The "title" text of a chart spec; empty when it has none.
std::string_view titleOf(const plan::Plan& p) {
  if (!p.Spec) return {};
  auto it = p.Spec->find("title");
  if (it == p.Spec->end() || !it->second.IsString()) return {};
  return it->second.String();
}

// Whether two tables are one: the same column list and cell storage, as
// copies of one table are. Cheap, and false for equal tables built apart.
bool sameStorage(const parser::Table& a, const parser::Table& b) {
  if (&a.Columns() != &b.Columns() || &a.Inference() != &b.Inference() ||
      a.RowCount() != b.RowCount()) {
    return false;
  }
  for (size_t c = 0; c < a.ColumnCount(); ++c) {
    if (a.DataPtr(c) != b.DataPtr(c)) return false;
  }
  return true;
}

bool sameFilter(const transform::Filter& a, const transform::Filter& b) {
  std::vector<std::pair<const transform::Filter*, const transform::Filter*>> pending = {{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->Column != y->Column || x->Op != y->Op || !(x->Value == y->Value) ||
        x->All.size() != y->All.size() || x->Any.size() != y->Any.size() ||
        (x->Not == nullptr) != (y->Not == nullptr)) {
      return false;
    }
    for (size_t i = 0; i < x->All.size(); ++i) pending.emplace_back(&x->All[i], &y->All[i]);
    for (size_t i = 0; i < x->Any.size(); ++i) pending.emplace_back(&x->Any[i], &y->Any[i]);
    if (x->Not) pending.emplace_back(x->Not.get(), y->Not.get());
  }
  return true;
}

// Whether two transformations are the same request, member by member.
bool sameSpec(const transform::Spec& a, const transform::Spec& b) {
  if (a.Filter.has_value() != b.Filter.has_value() ||
      (a.Filter && !sameFilter(*a.Filter, *b.Filter))) {
    return false;
  }
  if (a.Bin.has_value() != b.Bin.has_value()) return false;
  // Bounds by their bits: -0 and 0 may label bins apart.
  auto sameBound = [](const std::optional<double>& x, const std::optional<double>& y) {
    return x.has_value() == y.has_value() &&
           (!x || std::bit_cast<uint64_t>(*x) == std::bit_cast<uint64_t>(*y));
  };
  if (a.Bin && (a.Bin->Column != b.Bin->Column || a.Bin->Steps != b.Bin->Steps ||
                !sameBound(a.Bin->Min, b.Bin->Min) || !sameBound(a.Bin->Max, b.Bin->Max))) {
    return false;
  }
  if (a.Period.has_value() != b.Period.has_value()) return false;
  if (a.Period && (a.Period->Column != b.Period->Column || a.Period->Grain != b.Period->Grain)) {
    return false;
  }
  auto sameAggs = [](const transform::Agg& x, const transform::Agg& y) {
    return x.Column == y.Column && x.Op == y.Op && x.Den == y.Den;
  };
  auto sameSort = [](const transform::SortRule& x, const transform::SortRule& y) {
    return x.Field == y.Field && x.Desc == y.Desc;
  };
  return a.GroupBy == b.GroupBy &&
         std::equal(a.Aggs.begin(), a.Aggs.end(), b.Aggs.begin(), b.Aggs.end(), sameAggs) &&
         std::equal(a.Sort.begin(), a.Sort.end(), b.Sort.begin(), b.Sort.end(), sameSort) &&
         a.Limit == b.Limit && a.Other == b.Other;
}

}  // namespace

std::vector<llm::DatasetRef> tableRefs(std::span<const parser::Table> tables,
                                       std::span<const ExtractedDataset> extracted) {
  std::vector<llm::DatasetRef> refs;
  refs.reserve(tables.size());
  for (size_t i = 0; i < tables.size(); ++i) {
    llm::DatasetRef r;
    r.Name = std::string(kDefaultDataset);
    if (i < extracted.size()) {
      r.Name = extracted[i].Name;
      r.Description = extracted[i].Description;
    }
    r.Profile = profile::Build(tables[i]);
    r.Table = tables[i];
    refs.push_back(std::move(r));
  }
  return refs;
}

std::vector<plan::NamedTable> NamedTables(std::span<const parser::Table> tables,
                                          std::span<const llm::DatasetRef> refs) {
  std::vector<plan::NamedTable> out;
  out.reserve(tables.size());
  for (size_t i = 0; i < tables.size(); ++i) {
    plan::NamedTable t;
    t.Name = datasetName(refs, i);
    t.Table = tables[i];
    t.Roles = rolesOf(refs, i);
    if (i < refs.size() && !emptyProfile(refs[i].Profile)) {
      // Shared, not copied: a wide table's profile is large, and refs outlive
      // the named tables.
      t.Profile =
          std::shared_ptr<const profile::Profile>(std::shared_ptr<const void>(), &refs[i].Profile);
    }
    out.push_back(std::move(t));
  }
  return out;
}

AxisUnits AxisUnitsOf(std::span<const llm::DatasetRef> refs) {
  AxisUnits out;
  for (const llm::DatasetRef& r : refs) {
    std::map<std::string, std::string> units;
    for (const semantics::ColumnSemantics& s : r.Semantics) {
      if (!s.Unit.empty()) units.insert_or_assign(s.Name, s.Unit);
    }
    if (!units.empty()) out.insert_or_assign(r.Name, std::move(units));
  }
  return out;
}

std::vector<std::string> sortedUnitColumns(const std::map<std::string, std::string>& units) {
  // A map of texts iterates in ascending byte order (char_traits<char>
  // compares as unsigned bytes).
  std::vector<std::string> cols;
  cols.reserve(units.size());
  for (const auto& [col, unit] : units) cols.push_back(col);
  return cols;
}

std::vector<ProvenanceDataset> provenanceView(std::span<const ExtractedDataset> extracted) {
  std::vector<ProvenanceDataset> out;
  out.reserve(extracted.size());
  for (const ExtractedDataset& d : extracted) {
    ProvenanceDataset p;
    p.Name = d.Name;
    p.Description = d.Description;
    p.Quotes = d.Quotes;
    p.EntityColumn = d.EntityColumn;
    p.PeriodColumn = d.PeriodColumn;
    p.AmbiguousNotation = d.AmbiguousNotation;
    p.RowsTotal = static_cast<int64_t>(d.Table.RowCount());
    if (d.Units) {
      for (const std::string& col : sortedUnitColumns(*d.Units)) {
        p.Units.push_back(render::ProvenanceUnit{col, d.Units->at(col)});
      }
    }
    for (size_t r = 0; r < d.RowSources.size(); ++r) {
      if (d.RowSources[r].empty()) continue;
      const bool confirmed = r < d.BindingConfirmed.size() && d.BindingConfirmed[r];
      ++p.RowsAnchored;
      if (confirmed) ++p.RowsConfirmed;
      if (p.Anchors.size() >= render::kMaxProvenanceAnchors) {
        ++p.MoreAnchors;
        continue;
      }
      std::string kind =
          r < d.RowKinds.size() && !d.RowKinds[r].empty() ? d.RowKinds[r] : std::string(kFactKind);
      p.Anchors.push_back(render::ProvenanceAnchor{d.RowSources[r], std::move(kind), confirmed});
    }
    out.push_back(std::move(p));
  }
  return out;
}

base::Expected<std::vector<parser::Table>> SectionAggs(
    plan::Page& page, std::span<const parser::Table> tables, std::span<const llm::DatasetRef> refs,
    std::span<std::optional<plan::ChartAggregate>> validated) {
  std::map<std::string_view, size_t> byName;
  for (size_t i = 0; i < refs.size() && i < tables.size(); ++i) {
    byName.insert_or_assign(refs[i].Name, i);
  }
  const size_t n = page.Sections.size();
  // Each charted section's run: taken over from its validation, or run here
  // on a copy of its transformation, which the section then takes back
  // with its filter numbers normalised as a run in place would leave them.
  struct sectionRun {
    const parser::Table* table = nullptr;
    transform::Spec spec;
    std::optional<base::Expected<transform::DetailedOutput>> output;
  };
  std::vector<sectionRun> runs(n);
  std::vector<size_t> pending;
  for (size_t i = 0; i < n; ++i) {
    const plan::Section& s = page.Sections[i];
    if (!s.Chart) continue;
    // With no tables the first charted section fails below; none runs.
    if (tables.empty()) break;
    auto named = byName.find(s.Dataset);
    sectionRun& r = runs[i];
    r.table = named == byName.end() ? &tables[0] : &tables[named->second];
    r.spec = s.Chart->Transform;
    if (r.spec.Filter) transform::NormalizeFilterNumbers(*r.spec.Filter);
    if (i < validated.size() && validated[i] && sameStorage(validated[i]->Source, *r.table) &&
        sameSpec(validated[i]->Spec, r.spec)) {
      r.output.emplace(std::move(validated[i]->Output));
      validated[i].reset();
      continue;
    }
    r.spec = s.Chart->Transform;
    pending.push_back(i);
  }
  base::ParallelFor(pending.size(), [&](size_t k) {
    sectionRun& r = runs[pending[k]];
    r.output = transform::ApplyDetailed(*r.table, r.spec);
  });

  std::vector<parser::Table> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    plan::Section& s = page.Sections[i];
    if (!s.Chart) {
      out.emplace_back();
      continue;
    }
    if (tables.empty()) {
      return base::Unexpected(Fail(kExitGeneric, "section " + std::to_string(i) +
                                                     " references unknown dataset " +
                                                     base::Quote(s.Dataset)));
    }
    sectionRun& r = runs[i];
    s.Chart->Transform.Filter = std::move(r.spec.Filter);
    base::Expected<transform::DetailedOutput>& res = *r.output;
    if (!res) {
      return base::Unexpected(FailCause(
          kExitGeneric, res.error(),
          "plan transform failed (section " + std::to_string(i) + "): " + res.error().Message()));
    }
    s.Coverage = std::move(res->Coverage);
    s.Sample = std::move(res->Sample);
    s.NullRowsExcluded = res->NullKeyRows;
    out.push_back(std::move(res->Table));
  }
  return out;
}

base::Expected<heuristicPageResult> heuristicPage(std::span<const parser::Table> tables,
                                                  std::span<const llm::DatasetRef> refs,
                                                  RunMeta* meta,
                                                  std::span<const std::string> leadNotes,
                                                  const cutBuilder& buildCuts) {
  if (tables.empty()) return base::Unexpected(Fail(kExitGeneric, "no datasets to render"));

  // The cuts of every table, in table order, up to the first table whose
  // cuts cannot be built: that ends the page, after the cuts of the tables
  // before it have been judged and noted.
  struct tableCuts {
    std::string name;
    std::optional<semantics::Roles> roles;    // the contract's
    std::optional<profile::Profile> built;    // when the reference has none
    std::optional<semantics::Roles> derived;  // the profile's, without a contract
    std::vector<plan::Plan> cuts;
  };
  std::vector<tableCuts> perTable;
  perTable.reserve(tables.size());
  std::optional<base::Error> cutFailure;
  for (size_t i = 0; i < tables.size(); ++i) {
    tableCuts& t = perTable.emplace_back();
    t.name = datasetName(refs, i);
    t.roles = rolesOf(refs, i);
    if (i >= refs.size() || emptyProfile(refs[i].Profile)) t.built = profile::Build(tables[i]);
    const profile::Profile& prof = t.built ? *t.built : refs[i].Profile;
    // Without a contract the roles are the profile's, derived once here for
    // the cuts and their checks rather than by each of them over every column.
    if (!t.roles) t.derived = semantics::RoleMap(prof);
    const semantics::Roles* effective = t.roles ? &*t.roles : &*t.derived;
    auto cuts = buildCuts ? buildCuts(prof, t.roles ? &*t.roles : nullptr)
                          : heuristics::BuildCutsWithRoles(prof, effective);
    if (!cuts) {
      cutFailure = FailCause(kExitGeneric, cuts.error(),
                             "heuristic fallback failed: " + cuts.error().Message());
      perTable.pop_back();
      break;
    }
    t.cuts = std::move(*cuts);
  }

  // Every cut aggregates its whole table: the cuts are validated
  // concurrently, each into its own slot, and taken in order below.
  struct cutCheck {
    size_t table;
    size_t cut;
    base::Expected<void> verdict;
    std::optional<plan::ChartAggregate> aggregate;
  };
  std::vector<cutCheck> checks;
  for (size_t i = 0; i < perTable.size(); ++i) {
    for (size_t k = 0; k < perTable[i].cuts.size(); ++k) checks.push_back({i, k, {}, {}});
  }
  base::ParallelFor(checks.size(), [&](size_t j) {
    cutCheck& c = checks[j];
    const tableCuts& t = perTable[c.table];
    const profile::Profile& prof = t.built ? *t.built : refs[c.table].Profile;
    const semantics::Roles* effective = t.roles ? &*t.roles : &*t.derived;
    c.verdict =
        plan::ValidateWithRoles(tables[c.table], t.cuts[c.cut], effective, &prof, &c.aggregate);
  });

  heuristicPageResult out;
  plan::Page& page = out.page;
  int64_t skipped = 0;
  std::vector<cutCheck*> passed;
  std::vector<size_t> rank;  // of each passed cut among the passed cuts of its table
  std::vector<size_t> passedOf(perTable.size(), 0);
  for (cutCheck& c : checks) {
    if (c.verdict) {
      passed.push_back(&c);
      rank.push_back(passedOf[c.table]++);
      continue;
    }
    ++skipped;
    if (meta != nullptr) {
      const std::string_view title = titleOf(perTable[c.table].cuts[c.cut]);
      std::string shown = title.empty() ? "cut " + std::to_string(c.cut + 1) : std::string(title);
      meta->Notes.push_back("A heuristic chart of dataset " + base::Quote(perTable[c.table].name) +
                            " (" + sanitizeNote(shown) +
                            ") was skipped: it failed the shared chart validation \u2014 " +
                            sanitizeNote(compactWarn(c.verdict.error().Message())));
    }
  }
  // A page holds at most plan::kMaxSections sections (several extracted
  // tables can give more cuts): the first chart of every table is kept
  // before any table's second, and so on, so that no table loses its
  // primary to the cuts of the tables before it.
  std::vector<bool> keep(passed.size(), true);
  if (passed.size() > plan::kMaxSections) {
    std::vector<size_t> byRank(passed.size());
    for (size_t i = 0; i < byRank.size(); ++i) byRank[i] = i;
    std::stable_sort(byRank.begin(), byRank.end(),
                     [&](size_t a, size_t b) { return rank[a] < rank[b]; });
    for (size_t i = plan::kMaxSections; i < byRank.size(); ++i) keep[byRank[i]] = false;
  }
  for (size_t i = 0; i < passed.size(); ++i) {
    if (!keep[i]) continue;
    cutCheck& c = *passed[i];
    tableCuts& t = perTable[c.table];
    plan::Plan& cut = t.cuts[c.cut];
    const std::string title(titleOf(cut));
    // A title is made of column names, and page validation refuses causal
    // wording in the page title and the headings (a column named "Cause",
    // say): such a title stays inside its chart, so that the page's own
    // artifact replays.
    const bool shown = !title.empty() && plan::CausalWording(title).empty();
    plan::Section s;
    s.Heading = shown ? title : std::string(kDefaultHeading);
    s.Dataset = t.name;
    s.Chart = std::move(cut);
    page.Sections.push_back(std::move(s));
    out.aggregates.push_back(std::move(c.aggregate));
    if (page.Title.empty() && shown) page.Title = title;
  }
  if (cutFailure) return base::Unexpected(std::move(*cutFailure));
  if (page.Sections.empty()) {
    return base::Unexpected(Fail(kExitGeneric, "heuristic page: no valid chart could be built (" +
                                                   std::to_string(skipped) + " cut(s) skipped)"));
  }
  if (page.Title.empty()) page.Title = std::string(kDefaultPageTitle);
  std::string skipNote;
  if (skipped > 0) {
    skipNote = std::to_string(skipped) +
               " heuristic cut(s) skipped by the shared chart validation (details in the report "
               "notes)";
  }
  out.note = joinWarn(leadNotes.empty() ? std::string_view() : leadNotes[0], skipNote);
  return out;
}

}  // namespace orvinta::report

// The conversions between the run's tables and what the page planner, the
// validator and the renderer take, and the page built without the model.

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

base::Expected<std::vector<parser::Table>> SectionAggs(plan::Page& page,
                                                       std::span<const parser::Table> tables,
                                                       std::span<const llm::DatasetRef> refs) {
  std::map<std::string_view, size_t> byName;
  for (size_t i = 0; i < refs.size() && i < tables.size(); ++i) {
    byName.insert_or_assign(refs[i].Name, i);
  }
  std::vector<parser::Table> out;
  out.reserve(page.Sections.size());
  for (size_t i = 0; i < page.Sections.size(); ++i) {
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
    auto named = byName.find(s.Dataset);
    const parser::Table& table = named == byName.end() ? tables[0] : tables[named->second];
    auto res = transform::ApplyDetailed(table, s.Chart->Transform);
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
  heuristicPageResult out;
  plan::Page& page = out.page;
  int64_t skipped = 0;
  for (size_t i = 0; i < tables.size(); ++i) {
    const std::string name = datasetName(refs, i);
    const std::optional<semantics::Roles> roles = rolesOf(refs, i);
    const semantics::Roles* rolesArg = roles ? &*roles : nullptr;
    std::optional<profile::Profile> built;
    if (i >= refs.size() || emptyProfile(refs[i].Profile)) built = profile::Build(tables[i]);
    const profile::Profile& prof = built ? *built : refs[i].Profile;
    // Without a contract the roles are the profile's, derived once here for
    // the cuts and their checks rather than by each of them over every column.
    std::optional<semantics::Roles> derived;
    if (!roles) derived = semantics::RoleMap(prof);
    const semantics::Roles* effective = roles ? &*roles : &*derived;

    auto cuts =
        buildCuts ? buildCuts(prof, rolesArg) : heuristics::BuildCutsWithRoles(prof, effective);
    if (!cuts) {
      return base::Unexpected(FailCause(kExitGeneric, cuts.error(),
                                        "heuristic fallback failed: " + cuts.error().Message()));
    }
    for (size_t k = 0; k < cuts->size(); ++k) {
      plan::Plan& cut = (*cuts)[k];
      const std::string title(titleOf(cut));
      if (auto ok = plan::ValidateWithRoles(tables[i], cut, effective, &prof); !ok) {
        ++skipped;
        if (meta != nullptr) {
          std::string shown = title.empty() ? "cut " + std::to_string(k + 1) : title;
          meta->Notes.push_back("A heuristic chart of dataset " + base::Quote(name) + " (" +
                                sanitizeNote(shown) +
                                ") was skipped: it failed the shared chart validation \u2014 " +
                                sanitizeNote(compactWarn(ok.error().Message())));
        }
        continue;
      }
      plan::Section s;
      s.Heading = title.empty() ? std::string(kDefaultHeading) : title;
      s.Dataset = name;
      s.Chart = std::move(cut);
      page.Sections.push_back(std::move(s));
      if (page.Title.empty()) page.Title = title;
    }
  }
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

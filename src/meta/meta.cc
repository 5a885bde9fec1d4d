#include "meta/meta.h"

#include <algorithm>
#include <array>

#include "base/file.h"
#include "base/text.h"
#include "jsonx/jsonx.h"

namespace orvinta::meta {

namespace {

constexpr std::array<std::string_view, 5> kGrains = {"day", "week", "month", "quarter", "event"};

bool validGrain(std::string_view g) {
  return std::find(kGrains.begin(), kGrains.end(), g) != kGrains.end();
}

// columnExists: a declared column name equals one of the table's names.
bool columnExists(std::string_view name, std::span<const parser::Column> columns) {
  return std::any_of(columns.begin(), columns.end(),
                     [&](const parser::Column& c) { return c.Name == name; });
}

// The whole file, refusing one over kMaxFileBytes; pipes and other streams
// are read to their end.
base::Expected<std::string> readFile(const std::string& path) {
  auto data = base::ReadFile(path, kMaxFileBytes);
  if (!data && data.error().As<base::FileReadError>()->Errno == 0) {
    return base::Unexpected("the file is over " + std::to_string(kMaxFileBytes) +
                            " bytes \u2014 a data contract is a short document");
  }
  return data;
}

std::string knownList(std::span<const std::string> names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    out += names[i];
  }
  out += ']';
  return out;
}

std::string roleList() {
  std::string out;
  for (std::string_view r : semantics::RoleNames()) {
    if (!out.empty()) out += ", ";
    out += r;
  }
  return out;
}

std::string grainList() {
  std::string out;
  for (std::string_view g : kGrains) {
    if (!out.empty()) out += ", ";
    out += g;
  }
  return out;
}

}  // namespace

std::span<const std::string_view> GrainNames() noexcept { return kGrains; }

base::Expected<File> Decode(std::string_view data) {
  File f;
  if (auto ok = jsonx::Unmarshal(data, f); !ok) {
    return base::Unexpected(base::WithPrefix("not valid JSON: ", ok.error()));
  }
  if (!f.Datasets) {
    return base::Unexpected("must contain a \"datasets\" object (may be empty)");
  }
  if (f.Calendar) {
    const Calendar& c = *f.Calendar;
    if (!c.WeekStart.empty() && c.WeekStart != "mon" && c.WeekStart != "sun") {
      return base::Unexpected("calendar.week_start " + base::Quote(c.WeekStart) +
                              " must be mon or sun");
    }
    if (c.FiscalYearStart != 0 && (c.FiscalYearStart < 1 || c.FiscalYearStart > 12)) {
      return base::Unexpected("calendar.fiscal_year_start " + std::to_string(c.FiscalYearStart) +
                              " is out of range 1-12");
    }
  }
  if (f.AnalysisGoal.size() > kMaxAnalysisGoalBytes) {
    return base::Unexpected("analysis_goal is over " + std::to_string(kMaxAnalysisGoalBytes) +
                            " bytes \u2014 keep it a short orientation, not a document");
  }
  for (const auto& [name, ds] : *f.Datasets) {
    if (!ds.Grain.empty() && !validGrain(ds.Grain)) {
      return base::Unexpected("dataset " + base::Quote(name) + " grain " + base::Quote(ds.Grain) +
                              " is not one of: " + grainList());
    }
  }
  return f;
}

base::Expected<File> Load(const std::string& path) {
  auto data = readFile(path);
  if (!data) return base::Unexpected(base::WithPrefix("meta: read " + path + ": ", data.error()));
  auto f = Decode(*data);
  if (!f) return base::Unexpected(base::WithPrefix("meta: " + path + ": ", f.error()));
  return f;
}

base::Expected<void> File::ValidateDatasets(std::span<const std::string> names) const {
  if (!Datasets) return {};
  for (const auto& [name, ds] : *Datasets) {
    if (name == kAllDatasets) continue;
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      return base::Unexpected("meta: dataset " + base::Quote(name) +
                              " is not part of this run (known: " + knownList(names) +
                              ") \u2014 fix the metadata file");
    }
  }
  return {};
}

base::Expected<Dataset> File::Resolve(std::string_view name,
                                      std::span<const parser::Column> columns) const {
  Dataset out;
  if (!Datasets) return out;
  const DatasetMeta* all = nullptr;
  const DatasetMeta* own = nullptr;
  if (auto it = Datasets->find(std::string(kAllDatasets)); it != Datasets->end()) {
    all = &it->second;
  }
  if (name != kAllDatasets) {
    if (auto it = Datasets->find(std::string(name)); it != Datasets->end()) own = &it->second;
  } else {
    own = all;
    all = nullptr;
  }
  if (all != nullptr) {
    out.ObservationUnit = all->ObservationUnit;
    out.Grain = all->Grain;
  }
  if (own != nullptr) {
    if (!own->ObservationUnit.empty()) out.ObservationUnit = own->ObservationUnit;
    if (!own->Grain.empty()) out.Grain = own->Grain;
  }

  struct Merged {
    ColumnMeta meta;
    std::string where;
  };
  std::map<std::string, Merged> merged;
  auto declaredIn = [](std::string_view entry) { return "datasets." + base::Quote(entry); };
  if (all != nullptr) {
    for (const auto& [col, cm] : all->Columns) merged[col] = Merged{cm, declaredIn(kAllDatasets)};
  }
  if (own != nullptr) {
    for (const auto& [col, cm] : own->Columns) {
      auto [it, isNew] = merged.try_emplace(col, Merged{cm, declaredIn(name)});
      if (isNew) continue;
      ColumnMeta& m = it->second.meta;
      if (!cm.Role.empty()) m.Role = cm.Role;
      if (!cm.Unit.empty()) m.Unit = cm.Unit;
      m.Weight = m.Weight || cm.Weight;
      it->second.where = declaredIn(name);
    }
  }
  for (const auto& [col, m] : merged) {
    if (!columnExists(col, columns)) {
      return base::Unexpected("meta: dataset " + base::Quote(name) + " has no column " +
                              base::Quote(col) + " (declared in " + m.where +
                              ") \u2014 fix the metadata file");
    }
    if (!m.meta.Role.empty() && !semantics::ValidRole(m.meta.Role)) {
      return base::Unexpected("meta: column " + base::Quote(col) + " role " +
                              base::Quote(m.meta.Role) + " is not one of: " + roleList());
    }
    out.Overrides[col] = semantics::Override{m.meta.Role, m.meta.Unit, m.meta.Weight};
  }
  return out;
}

}  // namespace orvinta::meta

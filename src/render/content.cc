#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/number.h"
#include "base/text.h"
#include "profile/profile.h"
#include "render/internal/content.h"
#include "render/render.h"

namespace orvinta::render {
namespace {

bool groupOp(std::string_view op) { return op == "group_stat" || op == "period_stat"; }

// "<value> <unit>" of an available result with a value; the space is there
// even without a unit.
std::string valueWithUnit(const results::Result& r) { return renderNum(*r.Value) + " " + r.Unit; }

void appendPart(std::string& out, std::string_view part) {
  if (!out.empty()) out += "; ";
  out += part;
}

}  // namespace

std::string renderNum(double v) { return base::FormatFloatG(v); }

statementsBlock statementDataList(std::span<const plan::Statement> statements,
                                  const std::map<std::string, results::Result>& results,
                                  const labels& l) {
  statementsBlock block;
  if (statements.empty()) return block;
  block.AlternativesLabel = l.Alternatives;
  block.RefutedByLabel = l.RefutedBy;
  block.EvidenceSummary = l.EvidenceSummary;
  block.EvidenceValue = l.EvidenceValue;
  block.EvidenceMethod = l.EvidenceMethod;
  block.EvidenceSample = l.EvidenceSample;
  block.EvidenceLimit = l.EvidenceLimit;
  for (const plan::Statement& s : statements) {
    statementData d;
    d.Confidence = s.Confidence;
    d.ConfidenceLabel = l.confidenceLabel(s.Confidence);
    d.Text = s.Text;
    d.Alternatives = s.Alternatives;
    d.Refutes = s.Refutes;
    if (!s.Evidence.empty()) {
      if (auto it = results.find(s.Evidence); it != results.end()) {
        d.Evidence = buildEvidenceCard(it->second, l);
      }
    }
    block.Items.push_back(std::move(d));
  }
  return block;
}

evidenceCard buildEvidenceCard(const results::Result& r, const labels& l) {
  evidenceCard card;
  card.ID = r.ID;
  card.Method = r.Method;
  card.Limit = r.Limit;
  if (r.Available && r.Value) {
    card.Value = valueWithUnit(r);
    if (r.EffectSize) {
      card.Value += " · effect_size " + renderNum(*r.EffectSize) + " " + r.EffectUnit;
    } else if (!r.EffectSizeReason.empty()) {
      card.Value += " · " + l.effectSizeMissingText(r.EffectSizeReason);
    }
  } else if (r.Available) {
    card.Value = "—";
  } else {
    card.Value = l.notComputedText(r.Reason);
  }
  card.Sample = l.sampleCounts(r.NValid, r.NTotal);
  card.Details = evidenceDetails(kEvidenceGroupLines, r);
  if (r.ValueWithout && !r.Stability.empty()) {
    card.Stability = l.stabilityNote(r.Stability, renderNum(*r.ValueWithout));
  }
  return card;
}

std::string evidenceDetails(size_t maxGroups, const results::Result& r) {
  std::string out;
  // std::map keeps its names in ascending byte order.
  for (const auto& [name, value] : r.Stats) appendPart(out, name + " " + renderNum(value));
  if (groupOp(r.Op)) {
    const size_t listed = std::min(maxGroups, r.Groups.size());
    for (size_t i = 0; i < listed; ++i) {
      const results::GroupStat& g = r.Groups[i];
      std::string line = g.Label + ": ";
      if (g.Value) {
        line += renderNum(*g.Value);
        if (!r.Unit.empty()) line += " " + r.Unit;
      } else {
        line += "—";
      }
      line += " (n=" + std::to_string(g.N);
      if (g.Share) line += ", share " + renderNum(*g.Share);
      line += ')';
      appendPart(out, line);
    }
    if (r.Groups.size() > listed) {
      appendPart(out, "+" + std::to_string(r.Groups.size() - listed) + " more groups");
    }
  }
  if (!r.Filter.empty()) appendPart(out, "filter: " + r.Filter);
  return out;
}

std::vector<registryRow> buildRegistryRows(std::span<const results::Result> results,
                                           const labels& l) {
  std::vector<registryRow> rows;
  rows.reserve(results.size());
  for (const results::Result& r : results) {
    registryRow row;
    row.ID = r.ID;
    row.Question = r.Question;
    row.Op = r.Op;
    if (!r.Dataset.empty()) row.Op += " · " + r.Dataset;
    if (!r.Columns.empty()) row.Op += " (" + base::JoinStrings(r.Columns, ", ") + ")";
    if (r.Available && r.Value) {
      row.Result = valueWithUnit(r);
    } else if (!r.Available) {
      row.Result = l.notComputedText(r.Reason);
    }
    if (row.Result.empty() || groupOp(r.Op)) {
      std::string details = evidenceDetails(kRegistryGroupLines, r);
      if (!details.empty()) {
        row.Result = row.Result.empty() ? std::move(details) : row.Result + " · " + details;
      }
    }
    row.Sample = l.sampleCounts(r.NValid, r.NTotal);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<qualityDataset> buildQuality(std::span<const plan::NamedTable> tables,
                                         const labels& l) {
  std::vector<qualityDataset> out;
  out.reserve(tables.size());
  for (const plan::NamedTable& nt : tables) {
    std::shared_ptr<const profile::Profile> p = nt.Profile;
    if (!p) p = std::make_shared<const profile::Profile>(profile::Build(nt.Table));
    qualityDataset q;
    q.Name = nt.Name;
    q.RowsLabel = l.rowsLabel(static_cast<int64_t>(nt.Table.RowCount()));
    q.DuplicatesLabel = l.duplicatesLabel(p->FullDuplicates);
    q.Columns.reserve(p->Columns.size());
    for (const profile::ColumnProf& c : p->Columns) {
      qualityColumn col;
      col.Name = c.Name;
      col.Type = parser::TypeName(c.Type);
      col.Nulls = c.Nulls;
      if (c.Nulls == 0 || p->Rows == 0) {
        col.NullPct = "0%";
      } else {
        col.NullPct = fmt::format(
            "{:.1f}%", static_cast<double>(c.Nulls) / static_cast<double>(p->Rows) * 100);
      }
      if (c.Dates.size() == 2) {
        col.Range = c.Dates[0] + " — " + c.Dates[1];
      } else if (c.Min && c.Max) {
        col.Range = renderNum(*c.Min) + " — " + renderNum(*c.Max);
      }
      q.Columns.push_back(std::move(col));
    }
    q.Diags = inferenceDiags(nt.Table, l);
    out.push_back(std::move(q));
  }
  return out;
}

std::string candidateRu(std::string_view candidate) {
  if (candidate == "number") return "число";
  if (candidate == "boolean") return "булево";
  if (candidate == "date") return "дату";
  return std::string(candidate);
}

std::vector<std::string> inferenceDiags(const parser::Table& table, const labels& l) {
  std::vector<std::string> lines;
  for (const parser::ColumnDiag& d : table.Inference()) {
    std::string line = d.Name + ": ";
    if (d.Candidate.empty()) {
      // Nothing looked like another type: say so rather than name no type.
      if (l.ru()) {
        line += "ни одно значение не распознано как число, булево или дата (" +
                std::to_string(d.Total) + " " +
                std::string(pluralRu(d.Total, "значение", "значения", "значений")) + ")";
      } else {
        line += "no value recognized as number, boolean or date (" + std::to_string(d.Total) +
                (d.Total == 1 ? " value)" : " values)");
      }
    } else if (l.ru()) {
      line += "похоже на " + candidateRu(d.Candidate) + " — распознано " +
              std::to_string(d.Recognized) + " из " + std::to_string(d.Total) + " значений";
    } else {
      line += "looks like " + d.Candidate + " — " + std::to_string(d.Recognized) + " of " +
              std::to_string(d.Total) + " values recognized";
    }
    for (const std::string& reason : d.Reasons) line += "; " + reason;
    if (!d.Samples.empty()) {
      line += l.ru() ? "; первые проблемные ячейки: " : "; first offending cells: ";
      for (size_t i = 0; i < d.Samples.size(); ++i) {
        if (i > 0) line += ", ";
        line += std::to_string(d.Samples[i].Row) + ": ";
        base::AppendQuoted(line, d.Samples[i].Value);
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// ---- Provenance ----

std::string ProvenanceAnchor::KindLabel(const labels& l) const { return l.kindLabel(Kind); }

std::string ProvenanceDataset::SummaryLine(const labels& l) const {
  std::string out = std::string(l.ProvRows) + ": " + std::to_string(RowsTotal) + " · " +
                    std::string(l.ProvAnchored) + ": " + std::to_string(RowsAnchored) + " · " +
                    std::string(l.ProvConfirmed) + ": " + std::to_string(RowsConfirmed);
  if (!EntityColumn.empty()) out += " · " + std::string(l.ProvEntity) + ": " + EntityColumn;
  if (!PeriodColumn.empty()) out += " · " + std::string(l.ProvPeriod) + ": " + PeriodColumn;
  if (!Units.empty()) {
    out += " · " + std::string(l.ProvUnits) + ": ";
    for (size_t i = 0; i < Units.size(); ++i) {
      if (i > 0) out += ", ";
      out += Units[i].Column + " — " + Units[i].Unit;
    }
  }
  if (AmbiguousNotation) out += " · " + std::string(l.ProvAmbiguous);
  return out;
}

}  // namespace orvinta::render

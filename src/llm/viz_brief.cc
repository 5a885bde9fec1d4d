// The visualization-brief phase.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "jsonx/jsonx.h"
#include "llm/client.h"
#include "llm/internal/dataset.h"
#include "llm/internal/phases.h"
#include "llm/internal/prompts.h"

namespace orvinta::llm {

namespace internal {

namespace {

constexpr std::string_view kFieldRoles[] = {"category",   "number", "date",    "boolean",
                                            "identifier", "text",   "constant"};
constexpr std::string_view kAngles[] = {"volume",  "composition",   "time",
                                        "groups",  "distributions", "relations",
                                        "ranking", "text",          "quality"};

bool isOneOf(std::string_view word, std::span<const std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::string idx(size_t i) { return std::to_string(i); }

// The distinct column names of all datasets, in first appearance.
std::vector<std::string_view> columnNames(std::span<const DatasetRef> datasets) {
  std::vector<std::string_view> names;
  std::set<std::string_view> seen;
  for (const DatasetRef& d : datasets) {
    for (const parser::Column& c : d.Table.Columns()) {
      if (seen.insert(c.Name).second) names.push_back(c.Name);
    }
  }
  return names;
}

}  // namespace

size_t vizFieldCap(std::span<const DatasetRef> datasets) {
  return std::max(kMaxFieldRoles, columnNames(datasets).size());
}

base::Expected<std::vector<callMessage>> buildVizBriefMessages(
    std::span<const DatasetRef> datasets, const std::vector<std::string>& prev) {
  if (datasets.empty()) return base::Unexpected(ErrNoDatasets());
  std::string user = "\n";  // after the dataset block
  if (!prev.empty()) {
    user += kVizPrevHeader;
    for (const std::string& e : prev) {
      user += "- ";
      user += truncateUTF8(e, kVizPrevErrorBytes);
      user += '\n';
    }
    user += kBriefObjectAgain;
    user += vizBriefShape();
    user += '\n';
  } else {
    user += kVizAsk;
  }
  return std::vector<callMessage>{
      {.Role = "system", .Datasets = {}, .Content = vizBriefSystemPrompt()},
      {.Role = "user", .Datasets = datasets, .Content = std::move(user)}};
}

base::Expected<VizBrief> parseVizBrief(std::string_view json, size_t maxFields) {
  using base::Unexpected;
  VizBrief b;
  ORVINTA_RETURN_IF_ERROR(jsonx::Unmarshal(json, b));

  b.Domain = trimCut(b.Domain, kVizTextBytes);
  if (b.Domain.empty()) {
    return Unexpected(std::string("\"domain\" must be a non-empty string (a version with signs)"));
  }

  if (b.Glossary) {
    if (b.Glossary->size() > kMaxGlossaryTerms) {
      return Unexpected(std::to_string(b.Glossary->size()) + " glossary terms, max is " +
                        std::to_string(kMaxGlossaryTerms));
    }
    for (size_t i = 0; i < b.Glossary->size(); ++i) {
      GlossaryTerm& t = (*b.Glossary)[i];
      t.Term = cutTrim(t.Term, kVizTextBytes);
      t.Meaning = cutTrim(t.Meaning, kVizTextBytes);
      if (t.Term.empty()) return Unexpected("glossary[" + idx(i) + "].term must be non-empty");
    }
  }

  if (b.Fields.empty()) {
    return Unexpected(std::string("\"fields\" must list at least one field role"));
  }
  if (b.Fields.size() > maxFields) {
    return Unexpected(std::to_string(b.Fields.size()) + " field roles, max is " +
                      std::to_string(maxFields));
  }
  for (size_t i = 0; i < b.Fields.size(); ++i) {
    FieldRole& f = b.Fields[i];
    f.Field = trimCut(f.Field, kVizTextBytes);
    f.Role = base::ToLowerText(base::TrimSpace(truncateUTF8(f.Role, kVizRoleBytes)));
    f.Note = truncateUTF8(f.Note, kVizTextBytes);
    if (f.Field.empty()) return Unexpected("fields[" + idx(i) + "].field must be non-empty");
    if (!isOneOf(f.Role, kFieldRoles)) {
      return Unexpected("fields[" + idx(i) + "] (" + f.Field + "): role " + base::Quote(f.Role) +
                        " must be category, number, date, boolean, identifier, text or constant");
    }
  }

  if (b.Display) {
    if (b.Display->size() > kMaxDisplayRules) {
      return Unexpected(std::to_string(b.Display->size()) + " display rules, max is " +
                        std::to_string(kMaxDisplayRules));
    }
    for (size_t i = 0; i < b.Display->size(); ++i) {
      DisplayRule& r = (*b.Display)[i];
      r.Issue = cutTrim(r.Issue, kVizTextBytes);
      r.Rule = cutTrim(r.Rule, kVizTextBytes);
      if (r.Issue.empty() || r.Rule.empty()) {
        return Unexpected("display[" + idx(i) + "]: both issue and rule must be non-empty");
      }
    }
  }

  if (b.Angles.empty()) return Unexpected(std::string("\"angles\" must plan at least one angle"));
  if (b.Angles.size() > kMaxAnglePlans) {
    return Unexpected(std::to_string(b.Angles.size()) + " angle plans, max is " +
                      std::to_string(kMaxAnglePlans));
  }
  std::set<std::string> seen;
  size_t planned = 0;
  for (size_t i = 0; i < b.Angles.size(); ++i) {
    AnglePlan& a = b.Angles[i];
    a.Angle = trimLower(a.Angle);
    a.Plan = cutTrim(a.Plan, kVizTextBytes);
    if (!isOneOf(a.Angle, kAngles)) {
      return Unexpected("angles[" + idx(i) + "]: unknown angle " + base::Quote(a.Angle) +
                        " (known: volume, composition, time, groups, distributions, relations, "
                        "ranking, text, quality)");
    }
    if (!seen.insert(a.Angle).second) {
      return Unexpected("angles[" + idx(i) + "]: duplicate angle " + base::Quote(a.Angle) +
                        " (each angle may appear only once)");
    }
    if (a.Plan.empty()) {
      return Unexpected("angles[" + idx(i) + "] (" + a.Angle +
                        "): plan must be non-empty (a chart plan or the skip reason)");
    }
    if (a.Angle == "quality" && !a.Skipped) {
      a.Skipped = true;
      a.Plan = std::string(kQualityAnglePlan);
    }
    if (!a.Skipped) ++planned;
  }
  if (planned == 0) {
    return Unexpected(
        std::string("every angle is skipped — at least one must be planned as a chart"));
  }
  return b;
}

base::Expected<void> validateBriefFields(const VizBrief& brief,
                                         std::span<const DatasetRef> datasets) {
  std::vector<std::string_view> names = columnNames(datasets);
  std::set<std::string_view> columns(names.begin(), names.end());
  std::set<std::string_view> listed;
  for (size_t i = 0; i < brief.Fields.size(); ++i) {
    const std::string& field = brief.Fields[i].Field;
    if (!columns.contains(field)) {
      return base::Unexpected("fields[" + idx(i) + "]: " + base::Quote(field) +
                              " is not a column of any dataset — inventory only the real fields");
    }
    if (!listed.insert(field).second) {
      return base::Unexpected("fields[" + idx(i) + "]: field " + base::Quote(field) +
                              " is inventoried twice — one role per field");
    }
  }
  for (std::string_view name : names) {
    if (!listed.contains(name)) {
      return base::Unexpected("fields: column " + base::Quote(name) +
                              " is not inventoried — classify every field of every dataset");
    }
  }
  return {};
}

}  // namespace internal

base::Expected<::orvinta::llm::VizBrief> Client::VizBrief(
    const base::Context& ctx, std::span<const DatasetRef> datasets,
    const std::vector<std::string>& prevErrors) const {
  auto messages = internal::buildVizBriefMessages(datasets, prevErrors);
  if (!messages) return base::Unexpected(base::WithPrefix("llm: ", messages.error()));
  const size_t maxFields = internal::vizFieldCap(datasets);
  std::optional<llm::VizBrief> out;
  ORVINTA_RETURN_IF_ERROR(callJSON(
      ctx, std::move(*messages),
      [&out, &datasets, maxFields](std::string_view json) -> base::Expected<void> {
        ORVINTA_ASSIGN_OR_RETURN(llm::VizBrief brief, internal::parseVizBrief(json, maxFields));
        ORVINTA_RETURN_IF_ERROR(internal::validateBriefFields(brief, datasets));
        out = std::move(brief);
        return {};
      }));
  return std::move(*out);
}

}  // namespace orvinta::llm

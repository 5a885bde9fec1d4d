// Page validation: budgets, headings and bodies, what each track allows, the
// datasets and cuts of the charts, every chart, statements with their
// evidence and claims, the conclusion, and the wording and numbers of all
// narrative text.

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/parallel.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "jsonx/jsonx.h"
#include "plan/internal/grounding.h"
#include "plan/internal/page_valid.h"
#include "plan/plan.h"
#include "results/results.h"
#include "vlfield/vlfield.h"

namespace orvinta::plan {

namespace {

constexpr size_t kMaxOverviewRunes = 600;
constexpr size_t kMaxSectionTextRunes = 1200;
constexpr size_t kMaxStatements = 8;
constexpr size_t kMaxStatementRunes = 600;
constexpr size_t kMaxConclusionRunes = 1600;

constexpr std::string_view kFact = "fact";
constexpr std::string_view kInterpretation = "interpretation";
constexpr std::string_view kAssumption = "assumption";
constexpr std::string_view kKindConclusion = "conclusion";
constexpr std::string_view kKindInsufficient = "insufficient";

constexpr std::string_view kCausalPattern =
    "(?:^|[^a-z0-9])(causes?|caused by|leads? to|drives?|results? in|due to|because "
    "of)(?:$|[^a-z0-9])";

constexpr std::array<std::string_view, 13> kRussianCausalStems = {
    "вызыва",   "вызван",     "привод", "привел",   "привёл",    "из-за",     "по причине",
    "обусловл", "обуславлив", "влия",   "вследств", "в связи с", "поскольку",
};

// "влиятельн" (influential) is no causal wording, though it holds "влия".
constexpr std::string_view kInfluential = "влиятельн";
constexpr std::string_view kInfluentialMask =
    "\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7";  // eight middle dots

constexpr std::string_view kCaveatRU =
    "причинность этими данными не доказана: возможны обратная связь и общий (скрытый) фактор";
constexpr std::string_view kCaveatEN =
    "causality is not established by this data: reverse influence and a confounder are possible";

const base::Regex& causalPattern() {
  static const base::Regex re(kCausalPattern);
  return re;
}

std::string budgetMsg(std::string_view what, size_t count, size_t max) {
  return std::string(what) + " is " + std::to_string(count) + " runes, max is " +
         std::to_string(max);
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The number phrase and its verb.
struct Subject {
  std::string phrase;
  std::string_view verb;
};

Subject subjectVerb(const Unbacked& u) {
  std::string list = base::JoinStrings(u.Shown, ", ");
  if (u.More > 0) list += " (+" + std::to_string(u.More) + " more)";
  const size_t total = u.Shown.size() + static_cast<size_t>(u.More);
  if (total == 1) return {"number " + list, "does"};
  return {"numbers " + list, "do"};
}

bool claimValid(const Statement& st, const results::Result& r) {
  return internal::checkClaim(st.Claim ? &*st.Claim : nullptr, r).empty();
}

std::string causalAlternative(std::string_view lang) {
  return std::string(lang == "ru" ? kCaveatRU : kCaveatEN);
}

// The registry and the judgments that need it.
class Judge {
 public:
  Judge(const PageRules& rules, ValidationErrors& out) : rules_(rules), out_(out) {
    if (rules.Evidence) {
      for (const auto& [id, r] : *rules.Evidence) records_.push_back(r);
    }
  }

  bool evidence() const noexcept { return rules_.Evidence.has_value(); }
  bool anyResult() const noexcept { return evidence() && !records_.empty(); }

  const results::Result* result(std::string_view id) const {
    if (!rules_.Evidence) return nullptr;
    auto it = rules_.Evidence->find(std::string(id));
    return it == rules_.Evidence->end() ? nullptr : &it->second;
  }

  void validateNarrativeText(std::string_view text, std::string_view label,
                             const std::string& path) {
    if (blank(text)) return;
    if (std::string wording = internal::causalClaim(text); !wording.empty()) {
      if (rules_.VisualizationOnly) {
        out_.Add("text-claims", path,
                 "causal wording " + base::Quote(wording) + " in the " + std::string(label) +
                     ": this report describes the data and asserts nothing causal — write "
                     "\"associated with\" / «связано с» or drop the claim");
      } else {
        out_.Add("text-claims", path,
                 "causal wording " + base::Quote(wording) + " in the " + std::string(label) +
                     ": association is not causation — write \"associated with\" / «связано с», "
                     "or move the claim into an \"interpretation\" statement with alternatives");
      }
    }
    if (anyResult()) {
      Unbacked u = internal::unbackedNumbersIn(text, records_);
      if (!u.Empty()) {
        Subject s = subjectVerb(u);
        out_.Add("text-claims", path,
                 s.phrase + " in the " + std::string(label) + " " + std::string(s.verb) +
                     " not come from the computed results registry — narrative numbers must "
                     "repeat the registry's records; drop the number or state it in a \"fact\" "
                     "statement with evidence and a claim");
      }
    }
  }

  void validateStatements(const std::vector<Statement>& list, const std::string& path) {
    if (list.size() > kMaxStatements) {
      out_.Add(
          "text-budget", path,
          std::to_string(list.size()) + " statements, max is " + std::to_string(kMaxStatements));
    }
    for (size_t j = 0; j < list.size(); ++j) {
      statement(list[j], path + "[" + std::to_string(j) + "]");
    }
  }

  bool statementBacked(const Statement& st) const {
    if (st.Evidence.empty()) return false;
    const results::Result* r = result(st.Evidence);
    if (r == nullptr || !r->Available) return false;
    if (!internal::unbackedNumbers(st.Text, *r).Empty()) return false;
    if (!internal::causalClaim(st.Text).empty()) return false;
    return claimValid(st, *r);
  }

  const std::vector<results::Result>& registryRecords() const { return records_; }

 private:
  void statement(const Statement& st, const std::string& t) {
    const std::string_view c = st.Confidence;
    if (c != kFact && c != kInterpretation && c != kAssumption) {
      out_.Add("statement-confidence", t + ".confidence",
               "confidence " + base::Quote(c) + " must be fact, interpretation or assumption");
    }
    if (blank(st.Text)) {
      out_.Add("statement-confidence", t + ".text", "statement text must be a non-empty string");
    }
    if (c == kInterpretation && blank(st.Alternatives)) {
      out_.Add("statement-alternatives", t + ".alternatives",
               "an interpretation must list alternative explanations — they are not optional");
    }
    if (size_t n = base::RuneCount(st.Text); n > kMaxStatementRunes) {
      out_.Add("text-budget", t + ".text", budgetMsg("statement text", n, kMaxStatementRunes));
    }
    const std::pair<std::string_view, const std::string*> members[] = {
        {"alternatives", &st.Alternatives}, {"refutes", &st.Refutes}};
    for (const auto& [name, text] : members) {
      if (text->empty()) continue;
      const std::string at = t + "." + std::string(name);
      if (size_t n = base::RuneCount(*text); n > kMaxStatementRunes) {
        out_.Add("text-budget", at, budgetMsg(name, n, kMaxStatementRunes));
      }
      if (anyResult()) {
        Unbacked u = internal::unbackedNumbersIn(*text, records_);
        if (!u.Empty()) {
          Subject s = subjectVerb(u);
          out_.Add("statement-evidence", at,
                   s.phrase + " in " + std::string(name) + " " + std::string(s.verb) +
                       " not come from the computed results registry — repeat the registry's "
                       "numbers as given or keep the " +
                       std::string(name) + " qualitative");
        }
      }
    }
    validateStatementEvidence(st, t);
  }

  void validateStatementEvidence(const Statement& st, const std::string& t) {
    if (!evidence()) return;
    const results::Result* r = st.Evidence.empty() ? nullptr : result(st.Evidence);
    const std::string notInRegistry =
        "evidence " + base::Quote(st.Evidence) + " is not a computed result id from the registry";
    if (st.Confidence == kFact) {
      if (records_.empty()) {
        out_.Add("statement-evidence", t + ".confidence",
                 "no computed results back any \"fact\" — the registry is empty; downgrade to an "
                 "interpretation with alternatives and make the conclusion kind \"insufficient\"");
      } else if (st.Evidence.empty()) {
        out_.Add("statement-evidence", t + ".evidence",
                 "a \"fact\" must cite a computed result id in \"evidence\" — an unchecked number "
                 "is not a fact; downgrade to interpretation with alternatives");
      } else if (r == nullptr) {
        out_.Add("statement-evidence", t + ".evidence", notInRegistry);
      } else if (!r->Available) {
        out_.Add("statement-evidence", t + ".evidence",
                 "result " + base::Quote(st.Evidence) + " is available=false (" + r->Reason +
                     ") — an uncomputed value cannot back a fact");
      } else {
        if (std::string fault = internal::checkClaim(st.Claim ? &*st.Claim : nullptr, *r);
            !fault.empty()) {
          out_.Add("statement-evidence", t + ".claim", std::move(fault));
        }
        if (std::string wording = internal::causalClaim(st.Text); !wording.empty()) {
          out_.Add("statement-evidence", t + ".text",
                   "causal wording " + base::Quote(wording) +
                       " in a fact: association is not causation — state association instead "
                       "(\"associated with\" / «связано с» / «ассоциировано с») or downgrade to "
                       "an interpretation with alternatives");
        }
        appendUnbackedViolation(st.Text, t, *r);
      }
      return;
    }
    if (st.Claim) {
      out_.Add("statement-evidence", t + ".claim",
               "a typed \"claim\" belongs to \"fact\" statements only — remove the claim, or "
               "change the statement to a fact with \"evidence\" and the claim");
    }
    if (!st.Evidence.empty()) {
      if (r != nullptr) {
        appendUnbackedViolation(st.Text, t, *r);
      } else {
        out_.Add("statement-evidence", t + ".evidence", notInRegistry);
      }
    } else if (!records_.empty()) {
      Unbacked u = internal::unbackedNumbersIn(st.Text, records_);
      if (!u.Empty()) {
        Subject s = subjectVerb(u);
        out_.Add("statement-evidence", t + ".text",
                 s.phrase + " " + std::string(s.verb) +
                     " not come from the computed results registry — the numbers of a non-fact "
                     "statement must repeat the registry's records as given; drop the number or "
                     "state it in a \"fact\" statement with evidence and a claim");
      }
    }
  }

  void appendUnbackedViolation(std::string_view text, const std::string& t,
                               const results::Result& r) {
    Unbacked u = internal::unbackedNumbers(text, r);
    if (u.Empty()) return;
    Subject s = subjectVerb(u);
    out_.Add("statement-evidence", t + ".text",
             s.phrase + " " + std::string(s.verb) + " not come from the cited result " +
                 base::Quote(r.ID) + " (allowed numbers: " + internal::allowedNumbers(r) + ")" +
                 internal::signHint(text, r) +
                 " — a fact repeats the record's numbers as given or correctly rounded to fewer "
                 "decimals; a number outside the record belongs to an interpretation, not a fact");
  }

  const PageRules& rules_;
  ValidationErrors& out_;
  std::vector<results::Result> records_;
};

struct Dataset {
  const parser::Table* table = nullptr;
  const semantics::Roles* roles = nullptr;
  const profile::Profile* profile = nullptr;
};

std::string datasetNames(std::span<const NamedTable> tables) {
  std::vector<std::string> names;
  for (const NamedTable& t : tables) names.push_back(t.Name);
  return base::JoinStrings(names, ", ");
}

// The violations of a section's chart, under the section's path s.
void addChartViolations(const base::Expected<void>& r, const std::string& s,
                        ValidationErrors& out) {
  if (r) return;
  if (std::optional<ValidationErrors> list = AsValidationErrors(r.error())) {
    for (Violation& v : list->Violations) {
      out.Add(std::move(v.Rule), v.Path.empty() ? s + ".chart" : s + ".chart." + v.Path,
              std::move(v.Msg));
    }
    return;
  }
  out.Add("schema", s + ".chart", r.error().Message());
}

}  // namespace

namespace internal {

std::string causalClaim(std::string_view text) {
  std::string lower = base::ToLowerText(text);
  for (size_t at = lower.find(kInfluential); at != std::string::npos;
       at = lower.find(kInfluential, at + kInfluentialMask.size())) {
    lower.replace(at, kInfluential.size(), kInfluentialMask);
  }
  base::Match m;
  if (causalPattern().Find(lower, 0, m)) {
    return std::string(lower.substr(m.Begin(), m.End() - m.Begin()));
  }
  for (std::string_view stem : kRussianCausalStems) {
    if (lower.find(stem) != std::string::npos) return std::string(stem);
  }
  return {};
}

namespace {

// Escaped references of the column names that need escaping, to the names.
std::map<std::string, std::string, std::less<>> fieldMaps(const parser::Table& table) {
  std::map<std::string, std::string, std::less<>> escaped;
  for (const parser::Column& c : table.Columns()) {
    if (vlfield::NeedsEscape(c.Name)) escaped.emplace(vlfield::Escape(c.Name), c.Name);
  }
  return escaped;
}

std::string channelProjection(const Plan& chart, const parser::Table& table) {
  const jsonx::Value* encoding = nullptr;
  if (chart.Spec) {
    if (auto it = chart.Spec->find("encoding"); it != chart.Spec->end()) encoding = &it->second;
  }
  if (encoding == nullptr || !encoding->IsObject()) return {};
  const auto escaped = fieldMaps(table);
  std::vector<std::string> axes, others;
  for (const jsonx::Member& m : encoding->Members()) {
    std::string field;
    if (m.value.IsString()) {
      field = m.value.String();
    } else if (m.value.IsObject()) {
      if (std::optional<jsonx::Value> f = m.value.Find("field"); f && f->IsString()) {
        field = f->String();
      }
    }
    if (field.empty()) continue;
    if (table.ColumnIndex(field) < 0) {
      if (auto it = escaped.find(field); it != escaped.end()) field = it->second;
    }
    if (m.key == "x" || m.key == "y") {
      axes.push_back(std::move(field));
    } else {
      others.push_back(std::string(m.key) + "=" + field);
    }
  }
  std::sort(axes.begin(), axes.end());
  std::sort(others.begin(), others.end());
  return "axes=" + base::JoinStrings(axes, "|") + ";" + base::JoinStrings(others, ";");
}

}  // namespace

std::string cutSignature(std::string_view dataset, const Plan& chart, const parser::Table& table) {
  auto transformText = jsonx::Marshal(chart.Transform);
  if (!transformText) return std::string(dataset);
  return std::string(dataset) + "|" + *transformText + "|" + channelProjection(chart, table);
}

}  // namespace internal

std::string CausalWording(std::string_view text) { return internal::causalClaim(text); }

namespace {

// Title and overview: each within its budget, then judged as narrative.
void validateCover(const Page& page, Judge& judge, ValidationErrors& out) {
  if (size_t n = base::RuneCount(page.Title); n > kMaxTitleRunes) {
    out.Add("text-budget", "$.title", budgetMsg("title", n, kMaxTitleRunes));
  }
  judge.validateNarrativeText(page.Title, "page title", "$.title");
  if (size_t n = base::RuneCount(page.Overview); n > kMaxOverviewRunes) {
    out.Add("text-budget", "$.overview",
            budgetMsg("overview", n, kMaxOverviewRunes) + " — keep the cover to one line");
  }
  judge.validateNarrativeText(page.Overview, "overview", "$.overview");
}

// A repeated name: the later table wins, and so do its roles and profile
// where it has them.
std::map<std::string, Dataset, std::less<>> datasetIndex(std::span<const NamedTable> tables) {
  std::map<std::string, Dataset, std::less<>> index;
  for (const NamedTable& t : tables) {
    Dataset& d = index[t.Name];
    d.table = &t.Table;
    if (t.Roles) d.roles = &*t.Roles;
    if (t.Profile) d.profile = t.Profile.get();
  }
  return index;
}

// What becomes of each section's chart: validated against its dataset,
// refused as a projection an earlier section shows, or refused for an
// unknown dataset.
enum class ChartFate { kNone, kValidate, kDuplicate, kUnknownDataset };

struct ChartPlan {
  std::vector<ChartFate> fate;
  std::vector<std::string> datasetOf;
  std::vector<const Dataset*> target;
  std::vector<size_t> validated;  // the sections whose chart is validated, in order
};

// Decided in section order, since the first section showing a cut keeps it.
ChartPlan planCharts(const Page& page, std::span<const NamedTable> tables,
                     const std::map<std::string, Dataset, std::less<>>& index) {
  const size_t n = page.Sections.size();
  ChartPlan plan{.fate = std::vector<ChartFate>(n, ChartFate::kNone),
                 .datasetOf = std::vector<std::string>(n),
                 .target = std::vector<const Dataset*>(n, nullptr),
                 .validated = {}};
  std::set<std::string, std::less<>> cuts;
  for (size_t i = 0; i < n; ++i) {
    const Section& sec = page.Sections[i];
    if (!sec.Chart) continue;
    std::string d = sec.Dataset;
    if (d.empty() && !tables.empty()) d = tables.front().Name;
    auto it = index.find(d);
    if (it == index.end()) {
      plan.fate[i] = ChartFate::kUnknownDataset;
      continue;
    }
    std::string signature = internal::cutSignature(d, *sec.Chart, *it->second.table);
    if (cuts.contains(signature)) {
      plan.fate[i] = ChartFate::kDuplicate;
    } else {
      cuts.insert(std::move(signature));
      plan.fate[i] = ChartFate::kValidate;
      plan.target[i] = &it->second;
      plan.validated.push_back(i);
    }
    plan.datasetOf[i] = std::move(d);
  }
  return plan;
}

// Each chart aggregates its whole dataset, so the validations run
// concurrently, each into its own slot; their violations are taken in
// section order afterwards.
std::vector<base::Expected<void>> validateCharts(
    const Page& page, const ChartPlan& plan,
    std::vector<std::optional<ChartAggregate>>* aggregates) {
  const size_t n = page.Sections.size();
  std::vector<base::Expected<void>> verdicts(n);
  std::vector<std::optional<ChartAggregate>> runs(aggregates != nullptr ? n : 0);
  base::ParallelFor(plan.validated.size(), [&](size_t k) {
    const size_t i = plan.validated[k];
    const Dataset& d = *plan.target[i];
    verdicts[i] = ValidateWithRoles(*d.table, *page.Sections[i].Chart, d.roles, d.profile,
                                    aggregates != nullptr ? &runs[i] : nullptr);
  });
  if (aggregates != nullptr) *aggregates = std::move(runs);
  return verdicts;
}

// The section's texts and statements, then what became of its chart.
void validateSection(size_t i, const Section& sec, std::span<const NamedTable> tables,
                     const PageRules& rules, const ChartPlan& plan,
                     const base::Expected<void>& verdict, Judge& judge, ValidationErrors& out) {
  const std::string s = "$.sections[" + std::to_string(i) + "]";
  if (blank(sec.Heading)) {
    out.Add("section-heading", s + ".heading", "section heading must be a non-empty string");
  }
  judge.validateNarrativeText(sec.Heading, "section heading", s + ".heading");
  const bool blocked = rules.VisualizationOnly && !sec.Statements.empty();
  if (blocked) {
    out.Add("track-blocks", s + ".statements",
            "the visualization-only track asserts nothing the data does not prove — statements "
            "are not allowed; move them to section text as descriptive notes");
  }
  if (size_t n = base::RuneCount(sec.Text); n > kMaxSectionTextRunes) {
    out.Add("text-budget", s + ".text", budgetMsg("text", n, kMaxSectionTextRunes));
  }
  judge.validateNarrativeText(sec.Text, "section text", s + ".text");
  if (!blocked) judge.validateStatements(sec.Statements, s + ".statements");

  switch (plan.fate[i]) {
    case ChartFate::kValidate:
      addChartViolations(verdict, s, out);
      break;
    case ChartFate::kDuplicate:
      out.Add("duplicate-cut", s,
              "dataset " + base::Quote(plan.datasetOf[i]) +
                  " already shows the same projection (transform + channel fields) — vary "
                  "the fields, the aggregation or the angle, or drop the section");
      break;
    case ChartFate::kUnknownDataset:
      if (!tables.empty()) {
        out.Add("dataset-unknown", s + ".dataset",
                "dataset " + base::Quote(sec.Dataset) +
                    " not found (known: " + datasetNames(tables) + ")");
      } else {
        out.Add("dataset-unknown", s + ".dataset",
                "no datasets defined (dataset " + base::Quote(sec.Dataset) +
                    " requested) — the page has no data to chart");
      }
      break;
    case ChartFate::kNone:
      if (blank(sec.Text) && sec.Statements.empty()) {
        out.Add("section-body", s, "section without a chart must carry text or statements");
      }
      break;
  }
}

// What the track allows of a conclusion, then the conclusion itself, which
// is examined in full even where the track refuses it.
void validateConclusion(const Conclusion& c, const PageRules& rules, Judge& judge,
                        ValidationErrors& out) {
  if (rules.VisualizationOnly) {
    out.Add("track-blocks", "$.conclusion",
            "the visualization-only track must not smuggle a conclusion — drop the conclusion "
            "block; findings belong to the analysis track");
  }
  if (rules.FindingsKind == kKindInsufficient && c.Kind == kKindConclusion) {
    out.Add("track-blocks", "$.conclusion.kind",
            "the findings concluded \"insufficient\" — the page must not raise the outcome to a "
            "conclusion; use kind \"insufficient\" with the honest map of the unknowable");
  }
  if (c.Kind != kKindConclusion && c.Kind != kKindInsufficient) {
    out.Add("conclusion", "$.conclusion.kind",
            "kind " + base::Quote(c.Kind) + " must be " + base::Quote(kKindConclusion) + " or " +
                base::Quote(kKindInsufficient));
  }
  if (blank(c.Text)) {
    out.Add("conclusion", "$.conclusion.text", "conclusion text must be a non-empty string");
  }
  if (size_t n = base::RuneCount(c.Text); n > kMaxConclusionRunes) {
    out.Add("text-budget", "$.conclusion.text",
            budgetMsg("conclusion text", n, kMaxConclusionRunes));
  }
  judge.validateNarrativeText(c.Text, "conclusion text", "$.conclusion.text");
  judge.validateStatements(c.Statements, "$.conclusion.statements");
  if (!judge.evidence() || c.Kind != kKindConclusion) return;
  if (judge.registryRecords().empty()) {
    out.Add("track-blocks", "$.conclusion.kind",
            "the results registry is empty — no computed evidence exists; kind must be "
            "\"insufficient\" with the honest map of the unknowable");
    return;
  }
  const bool anyBacked = std::any_of(
      c.Statements.begin(), c.Statements.end(),
      [&](const Statement& st) { return st.Confidence == kFact && judge.statementBacked(st); });
  if (!anyBacked) {
    out.Add("statement-evidence", "$.conclusion.statements",
            "a page conclusion must restate computed findings — add at least one \"fact\" "
            "statement with an \"evidence\" result id and a valid \"claim\"");
  }
}

}  // namespace

base::Expected<void> ValidatePageInTrack(const Page& page, std::span<const NamedTable> tables,
                                         const PageRules& rules,
                                         std::vector<std::optional<ChartAggregate>>* aggregates) {
  if (aggregates != nullptr) aggregates->clear();
  ValidationErrors out;
  // An empty or oversized page gets its one violation and nothing else is
  // examined.
  if (page.Sections.empty()) {
    out.Add("sections-required", "", "page must have at least one section");
    return out.Result();
  }
  if (page.Sections.size() > kMaxSections) {
    out.Add("section-limit", "$.sections",
            "page has " + std::to_string(page.Sections.size()) + " sections, max is " +
                std::to_string(kMaxSections));
    return out.Result();
  }
  Judge judge(rules, out);
  validateCover(page, judge, out);

  const auto index = datasetIndex(tables);
  const ChartPlan plan = planCharts(page, tables, index);
  const std::vector<base::Expected<void>> verdicts = validateCharts(page, plan, aggregates);
  for (size_t i = 0; i < page.Sections.size(); ++i) {
    validateSection(i, page.Sections[i], tables, rules, plan, verdicts[i], judge, out);
  }

  if (page.Conclusion) validateConclusion(*page.Conclusion, rules, judge, out);
  return out.Result();
}

int DowngradeCausalFacts(Page& page, const PageRules& rules) {
  if (!rules.Evidence) return 0;
  const std::string caveat = causalAlternative(rules.Lang);
  int changed = 0;
  auto visit = [&](Statement& st) {
    if (st.Confidence != kFact || internal::causalClaim(st.Text).empty()) return;
    auto it = rules.Evidence->find(st.Evidence);
    if (st.Evidence.empty() || it == rules.Evidence->end() || !it->second.Available) return;
    const results::Result& r = it->second;
    if (!internal::unbackedNumbers(st.Text, r).Empty()) return;
    if (!claimValid(st, r)) return;
    st.Confidence = std::string(kInterpretation);
    st.Claim.reset();
    const std::string_view kept = base::TrimSpace(st.Alternatives);
    st.Alternatives = kept.empty() ? caveat : std::string(kept) + "; " + caveat;
    ++changed;
  };
  for (Section& sec : page.Sections) {
    for (Statement& st : sec.Statements) visit(st);
  }
  if (page.Conclusion) {
    for (Statement& st : page.Conclusion->Statements) visit(st);
  }
  return changed;
}

}  // namespace orvinta::plan

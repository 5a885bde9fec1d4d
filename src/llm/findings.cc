// The findings phase: the exploration held against the executed registry.

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "jsonx/jsonx.h"
#include "llm/client.h"
#include "llm/internal/dataset.h"
#include "llm/internal/phases.h"
#include "llm/internal/prompts.h"
#include "plan/plan.h"

namespace orvinta::llm {

namespace internal {

namespace {

// The allowed lens values, compared after trimming and lowercasing.
constexpr std::string_view kLenses[] = {"composition",   "time",      "groups", "relations",
                                        "distributions", "anomalies", "text",   "quality"};

bool knownLens(std::string_view lens) {
  for (std::string_view l : kLenses) {
    if (l == lens) return true;
  }
  return false;
}

// What the multiplicity note reads of a registry record.
struct familyRecord {
  std::string Dataset;
  std::string Op;
  std::vector<std::string> Columns;
};
// Maps the JSON keys "dataset", "op" and "columns"; other keys of a record are not read.
constexpr auto JSONFields(jsonx::Tag<familyRecord>) {
  return jsonx::Fields(jsonx::Field("dataset", &familyRecord::Dataset),
                       jsonx::Field("op", &familyRecord::Op),
                       jsonx::Field("columns", &familyRecord::Columns));
}

// The violations of one reply: the first kMaxFindingsViolations, then the
// marker line in place of all the others.
class violations {
 public:
  // Keeps the first kMaxFindingsViolations messages, adds the marker once on the next call and
  // drops every later one, so N+5 calls with a cap of N leave N messages and the marker.
  void Add(std::string message) {
    if (list_.size() < kMaxFindingsViolations) {
      list_.push_back(std::move(message));
    } else if (list_.size() == kMaxFindingsViolations) {
      list_.emplace_back(kFindingsMoreViolations);
    }
  }
  bool Empty() const noexcept { return list_.empty(); }
  // One message per line.
  std::string Text() const {
    std::string out;
    for (size_t i = 0; i < list_.size(); ++i) {
      if (i > 0) out += '\n';
      out += list_[i];
    }
    return out;
  }

 private:
  std::vector<std::string> list_;
};

// at("observations", 2) gives "observations[2]".
std::string at(std::string_view list, size_t i) {
  return std::string(list) + "[" + std::to_string(i) + "]";
}

// The numbers of text that results do not back, joined for a message; empty
// when every number is backed.
std::string unbacked(std::string_view text, std::span<const results::Result> results) {
  // The shown unbacked numbers, comma-joined.
  plan::Unbacked u = plan::UnbackedNumbersIn(text, results);
  if (u.Empty()) return {};
  return base::JoinStrings(u.Shown, ", ");
}

std::string lineNumbersFault(size_t i, const std::string& numbers, const std::string& id) {
  return at("conclusion.lines", i) + ": numbers " + numbers +
         " do not come from the cited result " + base::Quote(id) +
         " — a line repeats its record's numbers as given or correctly rounded";
}

// Normalizes each observation in place, so the returned Findings carries the trimmed, cut and
// lowercased values, and adds one violation per problem without stopping.
void checkObservations(std::vector<Observation>& observations, const Records& records,
                       violations& v) {
  for (size_t i = 0; i < observations.size(); ++i) {
    Observation& o = observations[i];
    o.Fact = cutTrim(o.Fact, kFindingsTextBytes);
    o.Lens = trimLower(o.Lens);
    o.Evidence = std::string(base::TrimSpace(o.Evidence));
    // An empty fact ends this observation's checks; a bad lens does not.
    if (o.Fact.empty()) {
      v.Add(at("observations", i) + ".fact must be non-empty");
      continue;
    }
    if (!knownLens(o.Lens)) {
      v.Add(at("observations", i) + ": lens " + base::Quote(o.Lens) +
            " must be composition, time, groups, relations, distributions, anomalies, text or "
            "quality");
    }
    // A cited record is the only source the fact's numbers may come from.
    if (!o.Evidence.empty()) {
      auto rec = records.find(o.Evidence);
      if (rec == records.end()) {
        v.Add(at("observations", i) + ": evidence " + base::Quote(o.Evidence) +
              " is not a computed result id — cite an id from the registry");
      } else if (std::string nums = unbacked(o.Fact, std::span(&rec->second, 1)); !nums.empty()) {
        v.Add(at("observations", i) + ": numbers " + nums + " do not come from the cited result " +
              base::Quote(o.Evidence) +
              " — an observation repeats its record's numbers as given or correctly rounded");
      }
    } else if (plan::HasCheckableNumbers(o.Fact)) {
      if (!records.empty()) {
        v.Add(at("observations", i) +
              ": a numeric observation must cite a computed result id in \"evidence\" — an "
              "unchecked number is not a finding");
      } else {
        v.Add(at("observations", i) +
              ": the registry is empty — no computed numbers exist; make the observation "
              "qualitative (no numbers) and use conclusion kind \"insufficient\"");
      }
    }
  }
}

void checkHypotheses(std::vector<Hypothesis>& hypotheses, const Records& records,
                     std::span<const results::Result> available, violations& v) {
  // Too many hypotheses is one violation; all of them are still checked.
  if (hypotheses.size() > kMaxHypotheses) {
    v.Add(std::to_string(hypotheses.size()) + " hypotheses, max is " +
          std::to_string(kMaxHypotheses));
  }
  for (size_t i = 0; i < hypotheses.size(); ++i) {
    Hypothesis& h = hypotheses[i];
    h.Statement = cutTrim(h.Statement, kFindingsTextBytes);
    h.Detail = cutTrim(h.Detail, kFindingsTextBytes);
    h.Status = trimLower(h.Status);
    if (h.Statement.empty()) {
      v.Add(at("hypotheses", i) + ".statement must be non-empty");
      continue;
    }
    if (h.Status != "supported" && h.Status != "refuted" && h.Status != "unresolved") {
      v.Add(at("hypotheses", i) + ": status " + base::Quote(h.Status) +
            " must be supported, refuted or unresolved");
    }
    const std::vector<std::string> none;
    // Evidence is optional and counts as an empty list when absent.
    const std::vector<std::string>& ids = h.Evidence ? *h.Evidence : none;
    if (ids.size() > kMaxHypothesisEvidence) {
      v.Add(at("hypotheses", i) + ": " + std::to_string(ids.size()) + " evidence ids, max is " +
            std::to_string(kMaxHypothesisEvidence));
    }
    std::vector<results::Result> cited;
    for (const std::string& id : ids) {
      auto rec = records.find(id);
      if (rec == records.end()) {
        v.Add(at("hypotheses", i) + ": evidence " + base::Quote(id) +
              " is not a computed result id — cite ids from the registry");
      } else if (rec->second.Available) {
        cited.push_back(rec->second);
      }
    }
    // An unresolved hypothesis with no usable evidence is checked against every available record;
    // one with cited records only against those.
    if (h.Status == "unresolved" || !cited.empty()) {
      std::span<const results::Result> against =
          cited.empty() ? available : std::span<const results::Result>(cited);
      if (std::string nums = unbacked(h.Statement, against); !nums.empty()) {
        v.Add(at("hypotheses", i) + ": numbers " + nums +
              " do not come from the computed results registry — repeat the records' numbers as "
              "given or drop the number");
      }
    } else {
      // A supported, refuted or unknown status with no available evidence lands here as a
      // violation.
      v.Add(at("hypotheses", i) + ": status " + base::Quote(h.Status) +
            " needs at least one executed (available=true) evidence id — an available=false "
            "record is an honest \"not computable\", not a proof; describe HOW the cited results "
            "bear on it in \"detail\"");
    }
  }
}

// An empty registry yields one violation and skips the line checks.
void checkMadeConclusion(FindingsConclusion& c, std::vector<ConclusionLine>& lines,
                         const Records& records, violations& v) {
  if (records.empty()) {
    v.Add(
        "conclusion kind \"conclusion\" is impossible with an empty registry — no computed "
        "evidence exists; use kind \"insufficient\" with the honest map of the unknowable");
    return;
  }
  std::set<std::string> distinct;
  std::vector<results::Result> cited;
  // Lines with empty text or evidence, unknown ids or unavailable records are faulted and left out
  // of both the count and cited.
  for (size_t i = 0; i < lines.size(); ++i) {
    const ConclusionLine& l = lines[i];
    if (l.Text.empty()) {
      v.Add(at("conclusion.lines", i) + ".text must be non-empty");
      continue;
    }
    if (l.Evidence.empty()) {
      v.Add(at("conclusion.lines", i) +
            ": an evidence line must cite a computed result id in \"evidence\"");
      continue;
    }
    auto rec = records.find(l.Evidence);
    if (rec == records.end()) {
      v.Add(at("conclusion.lines", i) + ": evidence " + base::Quote(l.Evidence) +
            " is not a computed result id from the registry");
      continue;
    }
    if (!rec->second.Available) {
      v.Add(at("conclusion.lines", i) + ": evidence " + base::Quote(l.Evidence) +
            " is available=false — a made conclusion cannot rest on an uncomputable record");
      continue;
    }
    // A line whose numbers do not match its record is faulted yet still counts toward the distinct
    // evidence below.
    if (std::string nums = unbacked(l.Text, std::span(&rec->second, 1)); !nums.empty()) {
      v.Add(lineNumbersFault(i, nums, l.Evidence));
    }
    distinct.insert(l.Evidence);
    cited.push_back(rec->second);
  }
  // Distinct ids are counted, so two lines citing one record count once.
  if (distinct.size() < 2) {
    v.Add("conclusion kind \"conclusion\" needs at least 2 independent evidence lines — got " +
          std::to_string(distinct.size()) +
          " distinct result ids (two readings of one record are one line, not two; blanks do not "
          "count); otherwise use \"insufficient\"");
  }
  // The conclusion text may repeat numbers from any record cited by a counted line.
  if (c.Text.empty()) {
    v.Add("conclusion text must be a non-empty string");
  } else if (std::string nums = unbacked(c.Text, cited); !nums.empty()) {
    v.Add("conclusion text: numbers " + nums +
          " do not come from the results cited by its lines — repeat the records' numbers as "
          "given or drop the number");
  }
}

// Here lines may be absent or uncited; only their numbers need backing.
void checkInsufficientConclusion(FindingsConclusion& c, std::vector<ConclusionLine>& lines,
                                 const Records& records, std::span<const results::Result> available,
                                 violations& v) {
  // The text may use numbers from any available record.
  if (c.Text.empty()) {
    v.Add("conclusion text must be a non-empty string (the honest map of the unknowable)");
  } else if (std::string nums = unbacked(c.Text, available); !nums.empty()) {
    v.Add("conclusion text: numbers " + nums +
          " do not come from the executed registry — an insufficient conclusion maps the "
          "unknowable, it does not invent numbers");
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const ConclusionLine& l = lines[i];
    if (l.Text.empty()) {
      v.Add(at("conclusion.lines", i) +
            ".text must be non-empty — drop the line instead of sending an empty string");
      continue;
    }
    if (!l.Evidence.empty()) {
      auto rec = records.find(l.Evidence);
      if (rec == records.end()) {
        v.Add(at("conclusion.lines", i) + ": evidence " + base::Quote(l.Evidence) +
              " is not a computed result id from the registry");
      } else if (std::string nums = unbacked(l.Text, std::span(&rec->second, 1)); !nums.empty()) {
        v.Add(lineNumbersFault(i, nums, l.Evidence));
      }
    } else if (plan::HasCheckableNumbers(l.Text)) {
      // With no results passed, every checkable number of the line is listed.
      v.Add(at("conclusion.lines", i) + ": numbers " + unbacked(l.Text, {}) +
            " have no evidence — cite the record they repeat or make the line qualitative");
    }
  }
}

}  // namespace

// An empty registry string gives empty Records, not an error; a JSON failure is returned with a
// prefix.
base::Expected<Records> registryRecords(std::string_view registryJSON) {
  Records records;
  if (registryJSON.empty()) return records;
  std::vector<results::Result> list;
  if (auto ok = jsonx::UnmarshalLenient(registryJSON, list); !ok) {
    return base::Unexpected(base::WithPrefix("registry JSON is corrupt: ", ok.error()));
  }
  for (results::Result& r : list) {
    // The id is copied before r is moved so the stored record keeps its ID; a repeated id keeps
    // the last record.
    std::string id = r.ID;
    records.insert_or_assign(std::move(id), std::move(r));
  }
  return records;
}

std::string correlationFamilyNote(std::span<const DatasetRef> datasets,
                                  std::string_view registryJSON) {
  std::vector<familyRecord> list;
  // A registry that does not parse leaves the list empty, so the note reads as if no tests ran.
  if (!registryJSON.empty() && !jsonx::UnmarshalLenient(registryJSON, list)) list.clear();
  std::set<std::vector<std::string>> pairs;
  int64_t tests = 0;
  for (familyRecord& r : list) {
    // Only Pearson and Spearman records count as tests; each is one test even when it repeats a
    // pair.
    if (r.Op != "pearson" && r.Op != "spearman") continue;
    ++tests;
    // Sorting makes columns (a, b) and (b, a) one pair, and the dataset name keeps equal columns
    // of different datasets apart.
    std::sort(r.Columns.begin(), r.Columns.end());
    std::vector<std::string> pair{std::move(r.Dataset)};
    for (std::string& c : r.Columns) pair.push_back(std::move(c));
    pairs.insert(std::move(pair));
  }
  int64_t possible = 0;
  for (const DatasetRef& d : datasets) {
    int64_t k = 0;
    for (const parser::Column& c : d.Table.Columns()) {
      if (c.Type == parser::Type::kNumber) ++k;
    }
    // k numeric columns give k(k-1)/2 pairs, so four columns give six.
    possible += k * (k - 1) / 2;
  }
  const auto tested = static_cast<int64_t>(pairs.size());
  // With nothing possible and nothing tested, a fixed note is returned instead of "0 of 0".
  if (possible == 0 && tested == 0) return std::string(kFamilyTooFew);
  std::string note = "Multiplicity visibility: " + std::to_string(tested) + " of " +
                     std::to_string(possible) +
                     " possible numeric column pairs were tested for correlation (" +
                     std::to_string(tests) + " tests).";
  // Three tests over two pairs among six possible read "2 of 6 ... (3 tests)." and get the chance
  // note appended.
  if (tests >= 3) note += kFamilyChance;
  return note;
}

base::Expected<std::vector<callMessage>> buildFindingsMessages(
    std::span<const DatasetRef> datasets, const AnalysisBrief* brief, std::string_view registryJSON,
    const std::vector<std::string>& prev) {
  // No datasets is an error before any message is built.
  if (datasets.empty()) return base::Unexpected(ErrNoDatasets());
  // The user message carries the datasets, rendered before this content, hence the leading
  // newline.
  std::string user = "\n";  // after the dataset block
  ORVINTA_RETURN_IF_ERROR(appendBriefSection(user, brief));
  user += kRegistryHeader;
  // An empty registry is shown as an empty JSON array.
  user += registryJSON.empty() ? std::string_view("[]") : registryJSON;
  user += '\n';
  user += kFindingsOnlyChecked;
  user += "\n\n";
  user += correlationFamilyNote(datasets, registryJSON);
  user += "\n\n";
  // A retry lists the previous errors and restates the reply shape in place of the first-call
  // request.
  if (!prev.empty()) {
    user += kFindingsPrevHeader;
    appendPrevErrors(user, prev);
    user += kFindingsAgain;
    user += findingsShape();
    user += '\n';
  } else {
    user += kFindingsAsk;
  }
  return std::vector<callMessage>{
      {.Role = "system", .Datasets = {}, .Content = findingsSystemPrompt()},
      {.Role = "user", .Datasets = datasets, .Content = std::move(user)}};
}

// Missing or too many observations fail at once; every other problem is collected and returned
// together as one newline-joined error.
base::Expected<Findings> parseFindings(std::string_view json, const Records& records) {
  Findings f;
  ORVINTA_RETURN_IF_ERROR(jsonx::Unmarshal(json, f));
  if (f.Observations.empty()) {
    return base::Unexpected(std::string("\"observations\" must list at least one observation"));
  }
  if (f.Observations.size() > kMaxObservations) {
    return base::Unexpected(std::to_string(f.Observations.size()) + " observations, max is " +
                            std::to_string(kMaxObservations));
  }

  // The computed records, used wherever no specific record is cited.
  std::vector<results::Result> available;
  for (const auto& [id, r] : records) {
    if (r.Available) available.push_back(r);
  }

  violations v;
  checkObservations(f.Observations, records, v);
  if (f.Hypotheses) checkHypotheses(*f.Hypotheses, records, available, v);

  if (f.Negatives) {
    if (f.Negatives->size() > kMaxNegatives) {
      v.Add(std::to_string(f.Negatives->size()) + " negatives, max is " +
            std::to_string(kMaxNegatives));
    }
    // Negatives over the limit are a violation; each one is still cut and trimmed.
    for (std::string& n : *f.Negatives) n = cutTrim(n, kFindingsTextBytes);
  }

  FindingsConclusion& c = f.Conclusion;
  c.Text = std::string(base::TrimSpace(c.Text));
  std::vector<ConclusionLine> noLines;
  // An absent lines list is treated as empty.
  std::vector<ConclusionLine>& lines = c.Lines ? *c.Lines : noLines;
  for (ConclusionLine& l : lines) {
    l.Text = cutTrim(l.Text, kFindingsTextBytes);
    l.Evidence = std::string(base::TrimSpace(l.Evidence));
  }
  if (lines.size() > kMaxConclusionLines) {
    v.Add(std::to_string(lines.size()) + " evidence lines, max is " +
          std::to_string(kMaxConclusionLines));
  }
  // The kind is compared after trimming and lowercasing; an unknown kind skips both conclusion
  // checks.
  c.Kind = trimLower(c.Kind);
  if (c.Kind == "conclusion") {
    checkMadeConclusion(c, lines, records, v);
  } else if (c.Kind == "insufficient") {
    checkInsufficientConclusion(c, lines, records, available, v);
  } else {
    v.Add("conclusion kind " + base::Quote(c.Kind) + " must be conclusion or insufficient");
  }
  // Cut only after the checks, so numbers near the end of a long text are still checked.
  c.Text = truncateUTF8(c.Text, kConclusionTextBytes);

  if (!v.Empty()) return base::Unexpected(v.Text());
  return f;
}

}  // namespace internal

base::Expected<::orvinta::llm::Findings> Client::Findings(
    const base::Context& ctx, std::span<const DatasetRef> datasets,
    const ::orvinta::llm::AnalysisBrief* brief, std::string_view registryJSON,
    const std::vector<std::string>& prevErrors) const {
  // The registry is parsed before any call, so a corrupt registry fails without contacting the
  // model.
  auto records = internal::registryRecords(registryJSON);
  if (!records) return base::Unexpected(base::WithPrefix("llm: ", records.error()));
  auto messages = internal::buildFindingsMessages(datasets, brief, registryJSON, prevErrors);
  if (!messages) return base::Unexpected(base::WithPrefix("llm: ", messages.error()));
  std::optional<llm::Findings> out;
  // The lambda validates each reply with parseFindings against the same records and stores the
  // parsed value in out.
  ORVINTA_RETURN_IF_ERROR(callJSON(
      ctx, std::move(*messages), [&out, &records](std::string_view json) -> base::Expected<void> {
        ORVINTA_ASSIGN_OR_RETURN(out, internal::parseFindings(json, *records));
        return {};
      }));
  return std::move(*out);
}

}  // namespace orvinta::llm

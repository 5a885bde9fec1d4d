// Brief plan validation: the structure on its own, then binding to a table.

#include <cmath>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "parser/table.h"
#include "plan/plan.h"

namespace orvinta::plan {
namespace {

// The three op names of the catalog; each is a key of both tables below, and the checks compare a
// computation's Op with them by exact bytes.
constexpr std::string_view kOpThresholdStep = "threshold_step";
constexpr std::string_view kOpRatioOfSums = "ratio_of_sums";
constexpr std::string_view kOpRankTable = "rank_table";

// op to the column type required at each position; the keys are the catalog.
const std::map<std::string, std::vector<parser::Type>, std::less<>>& briefOpColumnTypes() {
  // Built once on the first call and shared by every later one; std::less<> lets find take a
  // string_view without building a string, and the map's byte order is the order briefOpNames
  // lists.
  static const std::map<std::string, std::vector<parser::Type>, std::less<>> table = {
      {std::string(kOpThresholdStep), {parser::Type::kNumber, parser::Type::kNumber}},
      {std::string(kOpRatioOfSums), {parser::Type::kNumber, parser::Type::kNumber}},
      {std::string(kOpRankTable), {parser::Type::kString, parser::Type::kNumber}},
  };
  return table;
}

// op to the fields of its result that a reference may cite; an entry ending
// in "." is a prefix followed by one of the computation's column names.
const std::map<std::string, std::vector<std::string>, std::less<>>& briefOpFields() {
  // Exact names are matched in the first loop of briefFieldAllowed; the entries ending in "."
  // never match there and are read by the op-specific branches, though the whole list, prefixes
  // included, appears in the brief-field message.
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {std::string(kOpThresholdStep),
       {"within.", "next.", "within_row", "next_row", "n_within", "threshold.value"}},
      {std::string(kOpRatioOfSums), {"ratio", "numerator", "denominator", "n_valid"}},
      {std::string(kOpRankTable), {"rows", "n_rows"}},
  };
  return table;
}

// A rank_table column of this name would shadow the source-row reference.
constexpr std::string_view kReservedRankColumn = "row";

// "rank_table, ratio_of_sums, threshold_step".
std::string briefOpNames() {
  std::string out;
  for (const auto& [op, types] : briefOpColumnTypes()) {
    if (!out.empty()) out += ", ";
    out += op;
  }
  return out;
}

// Every column name of the table, quoted, joined by ", ".
std::string columnNames(const parser::Table& table) {
  // A table with no columns yields an empty text, so the message then shows "(available: )".
  std::string out;
  for (const parser::Column& c : table.Columns()) {
    if (!out.empty()) out += ", ";
    base::AppendQuoted(out, c.Name);
  }
  return out;
}

// Text made only of whitespace counts as blank, as base::TrimSpace defines whitespace.
bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// For example computationPath(2) is "$.computations[2]"; it prefixes every computation error path.
std::string computationPath(size_t i) { return "$.computations[" + std::to_string(i) + "]"; }

// Exact, case-sensitive comparison with each of the computation's own columns, not the table's.
bool hasColumn(const BriefComputation& c, std::string_view name) {
  for (const std::string& col : c.Columns) {
    if (col == name) return true;
  }
  return false;
}

// The first computation with the id, or null.
const BriefComputation* briefComputationOf(const Brief& brief, std::string_view id) {
  // ValidateBriefStructure rejects later repeats of an id, so the first match is also the one
  // whose id entered the declared set.
  for (const BriefComputation& c : brief.Computations) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

// Whether a reference may cite field of computation c.
bool briefFieldAllowed(std::string_view field, const BriefComputation& c) {
  // The grammar check comes first, so malformed texts such as "rows[]" or "within." are refused
  // before any op table is consulted.
  if (!ValidBriefFieldPath(field)) return false;
  auto entry = briefOpFields().find(c.Op);
  if (entry != briefOpFields().end()) {
    // Only whole names count here, e.g. "ratio" for ratio_of_sums or "threshold.value" for
    // threshold_step; prefix entries are skipped.
    for (const std::string& name : entry->second) {
      if (!name.ends_with('.') && field == name) return true;
    }
  }
  // rank_table also accepts one row by index, "rows[3]", or a column of one row, "rows[3].price"
  // when price is one of the computation's columns; anything else is refused here.
  if (c.Op == kOpRankTable) {
    constexpr std::string_view kRows = "rows[";
    if (field.size() >= kRows.size() && field.starts_with(kRows)) {
      size_t close = field.find(']');
      // For "rows[3]" the first ']' is at 6, the last position, so the whole row is cited.
      if (close == field.size() - 1) return true;
      // For "rows[3].price" the close is at 6 and the text after "]." is "price"; the grammar
      // check already ensured digits inside the brackets.
      if (close != std::string_view::npos && close + 1 < field.size() && field[close + 1] == '.') {
        return hasColumn(c, field.substr(close + 2));
      }
    }
    return false;
  }
  // "within.amount" is allowed only when amount equals one of the computation's columns exactly.
  if (c.Op == kOpThresholdStep) {
    for (std::string_view prefix : {std::string_view("within."), std::string_view("next.")}) {
      if (field.starts_with(prefix)) return hasColumn(c, field.substr(prefix.size()));
    }
  }
  // Ops outside the catalog reach here with nothing matched, so every reference to them is
  // refused.
  return false;
}

// Runs only for computations with a non-blank, first-seen id; every violation is added to errs
// rather than returned, so one computation can report several.
void checkComputation(const BriefComputation& c, const std::string& p, ValidationErrors& errs) {
  auto types = briefOpColumnTypes().find(c.Op);
  // An unknown op returns right after its error, since the column-count, distinctness and
  // op-specific checks all depend on the catalog entry.
  if (types == briefOpColumnTypes().end()) {
    errs.Add(
        "brief-op", p + ".op",
        "op " + base::Quote(c.Op) + " is not in the brief catalog (known: " + briefOpNames() + ")");
    return;
  }
  const size_t want = types->second.size();
  // A wrong count skips the distinctness check, so threshold_step with the single column [a]
  // reports only the count.
  if (c.Columns.size() != want) {
    errs.Add("brief-op", p + ".columns",
             "op " + base::Quote(c.Op) + " takes exactly " + std::to_string(want) +
                 " column(s), got " + std::to_string(c.Columns.size()));
  } else if (c.Op == kOpThresholdStep || c.Op == kOpRankTable) {
    // Pairs are compared by exact text and each repeat of any earlier column is reported: for
    // columns ["x","x"] the error sits at .columns[1] and names position 1. ratio_of_sums is left
    // out of this check.
    for (size_t j = 1; j < c.Columns.size(); ++j) {
      for (size_t k = 0; k < j; ++k) {
        if (c.Columns[j] != c.Columns[k]) continue;
        errs.Add("brief-op", p + ".columns[" + std::to_string(j) + "]",
                 "column " + base::Quote(c.Columns[j]) + " repeats position " +
                     std::to_string(k + 1) + " — an operation needs distinct columns");
      }
    }
  }

  if (c.Op == kOpThresholdStep) {
    // A missing threshold gets one error; the unit and value checks run only when it is present.
    if (!c.Threshold) {
      errs.Add("brief-threshold", p + ".threshold",
               "op \"threshold_step\" requires a threshold {value, unit, origin} from the "
               "reader's question");
    } else {
      if (isBlank(c.Threshold->Unit)) {
        errs.Add("brief-threshold", p + ".threshold.unit",
                 "threshold unit must be a non-empty string — a bare number is not a condition");
      }
      // NaN and both infinities fail std::isfinite.
      if (!std::isfinite(c.Threshold->Value)) {
        errs.Add("brief-threshold", p + ".threshold.value",
                 "threshold value must be a finite number");
      }
    }
  }
  if (c.Op == kOpRankTable) {
    // An empty sort means none was given; otherwise only the lowercase texts asc and desc pass.
    if (!c.Sort.empty() && c.Sort != "asc" && c.Sort != "desc") {
      errs.Add("brief-op", p + ".sort",
               "sort " + base::Quote(c.Sort) + " must be \"asc\" or \"desc\"");
    }
  } else {
    const std::string rank = base::Quote(kOpRankTable);
    if (!c.Sort.empty()) {
      errs.Add("brief-op", p + ".sort",
               "op " + base::Quote(c.Op) + " does not take \"sort\" — remove it or use op " + rank);
    }
    // A negative limit on these ops gets both this error and the negative-limit error below.
    if (c.Limit != 0) {
      errs.Add(
          "brief-op", p + ".limit",
          "op " + base::Quote(c.Op) + " does not take \"limit\" — remove it or use op " + rank);
    }
  }
  // Applies to rank_table and ratio_of_sums alike; threshold_step's own threshold was checked
  // above.
  if (c.Op != kOpThresholdStep && c.Threshold) {
    errs.Add("brief-op", p + ".threshold",
             "op " + base::Quote(c.Op) + " does not take \"threshold\" — remove it or use op " +
                 base::Quote(kOpThresholdStep));
  }
  // Runs for every op in the catalog, rank_table included.
  if (c.Limit < 0) {
    errs.Add("brief-op", p + ".limit",
             "limit " + std::to_string(c.Limit) + " must not be negative (0 means no limit)");
  }
}

std::string notDeclared(std::string_view id) {
  return "computation " + base::Quote(id) + " is not declared in $.computations";
}

// declared holds only ids that passed the blank and duplicate checks, so a reference to a rejected
// id reports it as undeclared and stops there.
void checkReference(const Brief& brief, const std::set<std::string, std::less<>>& declared,
                    const BriefFieldRef& ref, const std::string& r, ValidationErrors& errs) {
  if (!declared.contains(ref.Computation)) {
    errs.Add("brief-ref", r + ".computation", notDeclared(ref.Computation));
    return;
  }
  const BriefComputation* c = briefComputationOf(brief, ref.Computation);
  // Since declared is filled from brief.Computations, the lookup finds the computation; a field of
  // a computation whose op is outside the catalog is always refused and reported with an empty
  // allowed list.
  if (c == nullptr || briefFieldAllowed(ref.Field, *c)) return;
  std::string allowed;
  if (auto entry = briefOpFields().find(c->Op); entry != briefOpFields().end()) {
    allowed = base::JoinStrings(entry->second, ", ");
  }
  errs.Add("brief-field", r + ".field",
           "field " + base::Quote(ref.Field) + " does not match the result schema of op " +
               base::Quote(c->Op) + " (allowed: " + allowed + ", column names of the computation)");
}

const parser::Column* briefColumn(const parser::Table& table, std::string_view name) {
  for (const parser::Column& c : table.Columns()) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

}  // namespace

// Checks the brief on its own, without a table; all violations gather in errs except a version
// mismatch, which is returned alone before any other check runs.
base::Expected<void> ValidateBriefStructure(const Brief& brief) {
  ValidationErrors errs;
  if (brief.BriefVersion != kBriefVersion) {
    errs.Add("brief-version", "$.brief_version",
             "unsupported brief_version " + std::to_string(brief.BriefVersion) +
                 " (this binary reads " + std::to_string(kBriefVersion) + ")");
    return errs.Result();
  }

  // Either a non-blank question or an answer satisfies this; the same holds for blocks below.
  if (isBlank(brief.Question) && !brief.Answer) {
    errs.Add("brief-question", "$.question",
             "either \"question\" (the reader's question) or an open-review \"answer\" is "
             "required — a brief must know what it answers");
  }
  if (brief.Blocks.empty() && !brief.Answer) {
    errs.Add("brief-question", "$.blocks",
             "a brief must carry at least one block or an answer — an empty plan renders nothing");
  }

  std::set<std::string, std::less<>> declared;
  // Ids are checked in order: a blank id or a repeat is reported and skips checkComputation, and
  // only the first occurrence enters declared.
  for (size_t i = 0; i < brief.Computations.size(); ++i) {
    const BriefComputation& c = brief.Computations[i];
    const std::string p = computationPath(i);
    if (isBlank(c.ID)) {
      errs.Add("brief-ref", p + ".id", "computation id must be a non-empty string");
      continue;
    }
    if (!declared.insert(c.ID).second) {
      errs.Add("brief-duplicate-id", p + ".id", "duplicate computation id " + base::Quote(c.ID));
      continue;
    }
    checkComputation(c, p, errs);
  }

  // References are checked after all computations are declared, so their order in the brief does
  // not matter.
  if (const auto& a = brief.Answer) {
    checkReference(brief, declared, a->Value, "$.answer.value", errs);
    if (a->Compare) checkReference(brief, declared, *a->Compare, "$.answer.compare", errs);
    if (a->Base) {
      checkReference(brief, declared, a->Base->Numerator, "$.answer.base.numerator", errs);
      checkReference(brief, declared, a->Base->Denominator, "$.answer.base.denominator", errs);
    }
  }

  for (size_t i = 0; i < brief.Blocks.size(); ++i) {
    const BriefBlock& b = brief.Blocks[i];
    const std::string p = "$.blocks[" + std::to_string(i) + "]";
    // Kinds are compared exactly; only text blocks need text and only chart and table blocks need
    // a declared computation.
    if (b.Kind == "text") {
      if (isBlank(b.Text)) {
        errs.Add("brief-block-kind", p + ".text", "a \"text\" block must carry non-empty text");
      }
    } else if (b.Kind == "chart" || b.Kind == "table") {
      if (!declared.contains(b.Computation)) {
        errs.Add("brief-ref", p + ".computation", notDeclared(b.Computation));
      }
    } else {
      errs.Add("brief-block-kind", p + ".kind",
               "block kind " + base::Quote(b.Kind) +
                   " must be chart, table or text — raw markup, coordinates or a hand-written "
                   "spec are not a brief block");
    }
  }
  return errs.Result();
}

// Matches the brief against the dataset's columns and the declared units. It does not call
// ValidateBriefStructure, and computations with an op outside the catalog or a wrong column count
// are skipped in the column pass.
base::Expected<void> BindBrief(const parser::Table& table, const Brief& brief) {
  ValidationErrors errs;
  const auto& opTypes = briefOpColumnTypes();

  for (size_t i = 0; i < brief.Computations.size(); ++i) {
    const BriefComputation& c = brief.Computations[i];
    auto types = opTypes.find(c.Op);
    if (types == opTypes.end() || types->second.size() != c.Columns.size()) continue;
    for (size_t j = 0; j < c.Columns.size(); ++j) {
      const std::string& name = c.Columns[j];
      const std::string p = computationPath(i) + ".columns[" + std::to_string(j) + "]";
      const parser::Column* col = briefColumn(table, name);
      if (col == nullptr) {
        errs.Add("brief-column", p,
                 "column " + base::Quote(name) +
                     " not found in the dataset (available: " + columnNames(table) + ")");
      } else if (col->Type != types->second[j]) {
        errs.Add("brief-column", p,
                 "column " + base::Quote(name) + " is " + std::string(parser::TypeName(col->Type)) +
                     ", but op " + base::Quote(c.Op) + " needs " +
                     std::string(parser::TypeName(types->second[j])) + " in position " +
                     std::to_string(j + 1));
      }
    }
  }

  // This pass covers every threshold_step and rank_table computation whether or not its columns
  // exist, since references cite those columns as within.<column>, next.<column> or
  // rows[i].<column>.
  for (size_t i = 0; i < brief.Computations.size(); ++i) {
    const BriefComputation& c = brief.Computations[i];
    if (c.Op != kOpThresholdStep && c.Op != kOpRankTable) continue;
    for (size_t j = 0; j < c.Columns.size(); ++j) {
      const std::string& name = c.Columns[j];
      const std::string p = computationPath(i) + ".columns[" + std::to_string(j) + "]";
      // The grammar alone admits dots and bracketed indexes, so those are refused separately: "net
      // sales" fails the grammar, while "a.b" and "a[1]" pass it but fail the second test.
      if (!ValidBriefFieldPath(name) || name.find_first_of(".[") != std::string::npos) {
        errs.Add("brief-column", p,
                 "column " + base::Quote(name) +
                     " is not addressable as a single field path segment (letters/digits/_/-, "
                     "starts with a letter, no dots or brackets) — field refs like "
                     "within.<column> cannot cite it");
      }
      if (c.Op == kOpRankTable && name == kReservedRankColumn) {
        errs.Add("brief-column", p,
                 "column \"row\" is reserved for the source-row reference of rank_table rows — "
                 "rename the column");
      }
    }
  }

  // Each declared unit must name a column of the table and be non-blank; both errors can appear
  // for one entry.
  for (const auto& [name, unit] : brief.Units) {
    const std::string p = "$.units." + name;
    if (briefColumn(table, name) == nullptr) {
      errs.Add("brief-units", p,
               "unit declared for unknown column " + base::Quote(name) +
                   " (available: " + columnNames(table) + ")");
    }
    if (isBlank(unit)) {
      errs.Add("brief-units", p,
               "unit of column " + base::Quote(name) + " must be a non-empty string");
    }
  }

  // The measure is the second column of threshold_step; the computation is skipped when its
  // threshold is missing or it has fewer than two columns, cases the structure check reports.
  for (size_t k = 0; k < brief.Computations.size(); ++k) {
    const BriefComputation& c = brief.Computations[k];
    if (c.Op != kOpThresholdStep || !c.Threshold || c.Columns.size() < 2) continue;
    const std::string& measure = c.Columns[1];
    auto unit = brief.Units.find(measure);
    if (unit == brief.Units.end()) {
      errs.Add("brief-units", "$.units." + measure,
               "op " + base::Quote(c.Op) + " requires a unit for the measure column " +
                   base::Quote(measure) +
                   " in $.units — otherwise the threshold condition cannot be checked for mixed "
                   "units");
    } else if (unit->second != c.Threshold->Unit) {
      // Units are compared as exact texts, so "EUR" and "eur" differ.
      errs.Add("brief-unit-policy", computationPath(k) + ".threshold.unit",
               "threshold unit " + base::Quote(c.Threshold->Unit) +
                   " does not match the measure column " + base::Quote(measure) + " unit " +
                   base::Quote(unit->second) + " — mixed units make the condition meaningless");
    }
  }
  return errs.Result();
}

// Accepts dot-separated segments, each starting with a letter and going on with letters, digits,
// '-' or '_'; a segment may end in one bracketed decimal index, which must close the text or be
// followed by '.'. So "within.amount", "rows[3]" and "rows[3].price" pass, while "rows[]",
// "rows[3]x", "rows[3][4]", "[3]" and "a." fail.
bool ValidBriefFieldPath(std::string_view text) {
  if (text.empty()) return false;
  bool segmentStart = true;
  size_t i = 0;
  while (i < text.size()) {
    base::DecodedRune d = base::DecodeRune(text, i);
    const char32_t r = d.rune;
    if (segmentStart) {
      if (!base::IsLetter(r)) return false;
      segmentStart = false;
    } else if (r == '.') {
      segmentStart = true;
    } else if (r == '[') {
      // Digits are scanned byte by byte right after the '['; at least one is needed and a ']' must
      // follow.
      size_t j = i + 1;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      if (j == i + 1 || j >= text.size() || text[j] != ']') return false;
      ++j;
      if (j == text.size()) return true;
      if (text[j] != '.') return false;
      segmentStart = true;
      // Skips the '.' after the ']' and continues without the rune-size step, so the next segment
      // starts fresh.
      i = j + 1;
      continue;
    } else if (r != '-' && r != '_' && !base::IsLetter(r) && !base::IsDigit(r)) {
      return false;
    }
    i += static_cast<size_t>(d.size);
  }
  // Text ending right after a '.' leaves segmentStart set and fails.
  return !segmentStart;
}

}  // namespace orvinta::plan

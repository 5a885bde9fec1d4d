// The reply reading and checks of every planning phase, fed the same bytes:
// the visualization brief, the analysis brief, the analysis plan against a
// fixed table, the findings against a fixed registry, the page and the brief
// plan. None may crash, hang or leak; a reply that passes keeps every bound
// of its phase, and once written and read again it reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "jsonx/jsonx.h"
#include "llm/dataset.h"
#include "llm/internal/dataset.h"
#include "llm/internal/phases.h"
#include "parser/table.h"
#include "plan/plan.h"
#include "profile/profile.h"
#include "results/results.h"
#include "semantics/semantics.h"

namespace {

namespace llm = orvinta::llm;
namespace internal = orvinta::llm::internal;
using orvinta::parser::Cell;
using orvinta::parser::Type;

void require(bool ok) {
  if (!ok) std::abort();
}

const std::vector<llm::DatasetRef>& datasets() {
  static const std::vector<llm::DatasetRef> ds = [] {
    orvinta::parser::TableBuilder b({{"region", Type::kString},
                                     {"day", Type::kDate},
                                     {"amount", Type::kNumber},
                                     {"visits", Type::kNumber},
                                     {"balance", Type::kNumber},
                                     {"conversion_rate", Type::kNumber}});
    const char* regions[] = {"North", "South", "East"};
    for (int i = 0; i < 12; ++i) {
      std::string day = "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10);
      b.AppendRow(std::vector<Cell>{Cell::Text(regions[i % 3]), Cell::Text(day),
                                    Cell::Number(10.0 * i + 5), Cell::Number(3.0 * i + 1),
                                    i % 4 == 0 ? Cell::Null() : Cell::Number(100.0 - i),
                                    Cell::Number(0.1 * (i % 5))});
    }
    std::vector<llm::DatasetRef> out(2);
    out[0].Name = "table";
    out[0].Table = b.Finish();
    out[0].Profile = orvinta::profile::Build(out[0].Table);
    out[1] = out[0];
    out[1].Name = "contract";
    out[1].Semantics = orvinta::semantics::Semantics(out[1].Profile);
    for (auto& s : out[1].Semantics) {
      if (s.Name == "balance") s.Role = "measure_additive";
    }
    return out;
  }();
  return ds;
}

const internal::Records& records() {
  static const internal::Records r = [] {
    orvinta::results::Registry reg = orvinta::results::NewRegistry();
    const char* items[][3] = {{"a1", "pearson", "amount,visits"},
                              {"a2", "describe", "amount,"},
                              {"a3", "group_diff", "amount,region"}};
    for (auto& it : items) {
      orvinta::results::AnalysisItem item;
      item.Op = it[1];
      item.Dataset = "table";
      std::string cols = it[2];
      size_t comma = cols.find(',');
      item.Columns.push_back(cols.substr(0, comma));
      if (comma + 1 < cols.size()) item.Columns.push_back(cols.substr(comma + 1));
      auto res = orvinta::results::ExecuteItem(datasets()[0].Table, item);
      require(res.has_value());
      res->ID = it[0];
      require(reg.Add(std::move(*res)).has_value());
    }
    auto rec = internal::registryRecords(reg.JSON().value());
    require(rec.has_value());
    return *rec;
  }();
  return r;
}

// Once written and read again by parse, a checked record reads back as
// itself: the first reading may still replace invalid bytes (which can
// merge ids or lengthen texts past a cut), the second must change nothing.
template <class T, class Parse>
void readsBack(const T& record, Parse parse) {
  auto first = orvinta::jsonx::Marshal(record);
  require(first.has_value());
  auto again = parse(*first);
  if (!again) return;
  auto second = orvinta::jsonx::Marshal(*again);
  require(second.has_value());
  auto third = parse(*second);
  require(third.has_value());
  require(orvinta::jsonx::Marshal(*third).value() == *second);
}

void vizBrief(std::string_view input) {
  const size_t cap = internal::vizFieldCap(datasets());
  auto parse = [cap](std::string_view json) -> orvinta::base::Expected<llm::VizBrief> {
    auto b = internal::parseVizBrief(json, cap);
    if (!b) return b;
    if (auto ok = internal::validateBriefFields(*b, datasets()); !ok) {
      return orvinta::base::Unexpected(ok.error());
    }
    return b;
  };
  auto b = parse(input);
  if (!b) return;
  require(!b->Domain.empty() && b->Domain.size() <= internal::kVizTextBytes);
  require(!b->Fields.empty() && b->Fields.size() <= cap);
  require(!b->Angles.empty() && b->Angles.size() <= internal::kMaxAnglePlans);
  bool planned = false;
  for (const llm::AnglePlan& a : b->Angles) {
    require(!a.Plan.empty() && a.Plan.size() <= internal::kVizTextBytes);
    require(a.Angle != "quality" || a.Skipped);
    planned = planned || !a.Skipped;
  }
  require(planned);
  readsBack(*b, parse);
}

void analysisBrief(std::string_view input) {
  auto b = internal::parseAnalysisBrief(input);
  if (!b) return;
  require(!b->Domain.Guess.empty() && b->Domain.Guess.size() <= internal::kBriefTextBytes);
  require(b->Domain.Evidence.size() >= internal::kMinDomainSigns &&
          b->Domain.Evidence.size() <= internal::kMaxDomainSigns);
  for (const auto* list : {&b->Questions.Basic, &b->Questions.Domain, &b->Questions.Turning}) {
    require(!list->empty() && list->size() <= internal::kMaxQuestions);
    for (const std::string& q : *list) require(!q.empty() && q.size() <= internal::kBriefTextBytes);
  }
  readsBack(*b, internal::parseAnalysisBrief);
}

void analysisPlan(std::string_view input) {
  auto parse = [](std::string_view json) { return internal::parseAnalysisPlan(json, datasets()); };
  auto p = parse(input);
  if (!p) return;
  require(p->Items.size() <= internal::kMaxPlanItems);
  for (const llm::AnalysisPlanItem& item : p->Items) {
    require(!item.ID.empty());
    require(orvinta::base::TrimSpace(item.ID) == item.ID);
    require(orvinta::base::RuneCount(item.Question) <= internal::kMaxQuestionRunes);
  }
  readsBack(*p, parse);
}

void findings(std::string_view input) {
  auto f = internal::parseFindings(input, records());
  if (!f) {
    size_t lines = 1;
    for (char c : f.error().Message()) lines += c == '\n';
    require(lines <= internal::kMaxFindingsViolations + 1 ||
            f.error().Message().find("invalid JSON") == 0);
    return;
  }
  require(!f->Observations.empty() && f->Observations.size() <= internal::kMaxObservations);
  for (const llm::Observation& o : f->Observations) {
    require(!o.Fact.empty() && o.Fact.size() <= internal::kFindingsTextBytes);
    if (!o.Evidence.empty()) require(records().contains(o.Evidence));
  }
  require(f->Conclusion.Kind == "conclusion" || f->Conclusion.Kind == "insufficient");
  require(f->Conclusion.Text.size() <= internal::kConclusionTextBytes);
  require(orvinta::jsonx::Marshal(*f).has_value());
}

void page(std::string_view input) {
  auto p = orvinta::plan::ParsePage(input);
  if (p) require(!p->Sections.empty());
}

void briefPlan(std::string_view input) {
  auto b = internal::parseBriefPlan(input, datasets()[0].Table);
  if (b) require(b->BriefVersion == orvinta::plan::kBriefVersion);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  vizBrief(input);
  analysisBrief(input);
  analysisPlan(input);
  findings(input);
  page(input);
  briefPlan(input);
  return 0;
}

// The brief-plan phase: a short report plan that answers one question.

#include <string>
#include <vector>

#include "llm/client.h"
#include "llm/internal/phases.h"
#include "llm/internal/prompts.h"
#include "plan/plan.h"

namespace orvinta::llm {

namespace internal {

// The user text follows the dataset block: the question, a language line only when lang is not
// empty, then either the earlier errors as "- " lines with the try-again request or the first ask,
// and always the example plan last.
base::Expected<std::vector<callMessage>> buildBriefPlanMessages(
    std::string_view question, std::string_view lang, std::span<const DatasetRef> datasets,
    const std::vector<std::string>& prev) {
  if (datasets.empty()) return base::Unexpected(ErrNoDatasets());
  std::string user = "\n";  // after the dataset block
  user += kBriefPlanQuestion;
  user += question;
  user += '\n';
  if (!lang.empty()) {
    user += kBriefPlanLanguage;
    user += lang;
    user += '\n';
  }
  if (!prev.empty()) {
    user += kBriefPlanPrevHeader;
    for (const std::string& e : prev) {
      user += "- ";
      user += e;
      user += '\n';
    }
    user += kBriefPlanAgain;
  } else {
    user += kBriefPlanAsk;
  }
  user += briefPlanExample();
  user += '\n';
  return std::vector<callMessage>{
      {.Role = "system", .Datasets = {}, .Content = briefPlanSystemPrompt()},
      {.Role = "user", .Datasets = datasets, .Content = std::move(user)}};
}

// Three steps in order, each stopping the chain on error: strict parse, structural check, then
// binding to the table, which therefore only ever sees a structurally valid brief.
base::Expected<plan::Brief> parseBriefPlan(std::string_view json, const parser::Table& table) {
  ORVINTA_ASSIGN_OR_RETURN(plan::Brief brief, plan::ParseBrief(json));
  ORVINTA_RETURN_IF_ERROR(plan::ValidateBriefStructure(brief));
  ORVINTA_RETURN_IF_ERROR(plan::BindBrief(table, brief));
  return brief;
}

}  // namespace internal

base::Expected<plan::Brief> Client::BriefPlan(const base::Context& ctx, std::string_view question,
                                              std::string_view lang,
                                              std::span<const DatasetRef> datasets,
                                              const std::vector<std::string>& prevErrors) const {
  auto messages = internal::buildBriefPlanMessages(question, lang, datasets, prevErrors);
  if (!messages) return base::Unexpected(base::WithPrefix("llm: ", messages.error()));
  // Only the first dataset's table is used for binding; the builder has already rejected an empty
  // span, so front() has an element here.
  const parser::Table& table = datasets.front().Table;
  std::optional<plan::Brief> out;
  ORVINTA_RETURN_IF_ERROR(callJSON(
      ctx, std::move(*messages), [&out, &table](std::string_view json) -> base::Expected<void> {
        // The closure keeps out empty on any error, and callJSON then fails, so out holds a value
        // when it is dereferenced below.
        ORVINTA_ASSIGN_OR_RETURN(out, internal::parseBriefPlan(json, table));
        return {};
      }));
  return std::move(*out);
}

}  // namespace orvinta::llm

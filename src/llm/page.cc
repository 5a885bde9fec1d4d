// The page phase: the page plan of either track.

#include <string>
#include <vector>

#include "base/text.h"
#include "jsonx/jsonx.h"
#include "llm/client.h"
#include "llm/internal/phases.h"
#include "llm/internal/prompts.h"
#include "plan/plan.h"

namespace orvinta::llm {

namespace internal {

bool analysisTrack(const PageContext* pageCtx) {
  return pageCtx != nullptr && pageCtx->Analysis.has_value();
}

namespace {

// The compact JSON of an optional member, "null" when absent; a failure
// reads "marshal <what>: %w".
template <class T>
base::Expected<std::string> marshalMember(const std::optional<T>& member, std::string_view what) {
  if (!member) return std::string("null");
  auto json = jsonx::Marshal(*member);
  if (!json) {
    return base::Unexpected(base::WithPrefix("marshal " + std::string(what) + ": ", json.error()));
  }
  return json;
}

base::Expected<void> appendAnalysisContext(std::string& user, const PageContext& pc) {
  ORVINTA_RETURN_IF_ERROR(appendBriefSection(user, pc.Analysis ? &*pc.Analysis : nullptr));
  ORVINTA_ASSIGN_OR_RETURN(std::string findings, marshalMember(pc.Findings, "findings"));
  user += kPageFindingsHeader;
  user += findings;
  user += "\n\n";
  if (!pc.Registry) return {};
  auto registry = pc.Registry->JSON();
  if (!registry) {
    return base::Unexpected(base::WithPrefix("marshal results registry: ", registry.error()));
  }
  user += kRegistryHeader;
  user += *registry;
  user += '\n';
  if (pc.Registry->Len() > 0) {
    user += pageRegistryNote();
  } else {
    user += kPageEmptyRegistryNote;
  }
  user += "\n\n";
  return {};
}

// What the user message holds after the dataset block.
base::Expected<std::string> pageTail(const PageContext* pageCtx,
                                     const std::vector<std::string>& violations) {
  const bool analysis = analysisTrack(pageCtx);
  std::string user = "\n";  // after the dataset block
  if (analysis) {
    ORVINTA_RETURN_IF_ERROR(appendAnalysisContext(user, *pageCtx));
  } else if (pageCtx != nullptr && pageCtx->Viz) {
    ORVINTA_ASSIGN_OR_RETURN(std::string viz, marshalMember(pageCtx->Viz, "viz brief"));
    user += kPageVizHeader;
    user += viz;
    user += "\n\n";
  }
  if (!violations.empty()) {
    if (pageCtx != nullptr && pageCtx->PrevPage) {
      ORVINTA_ASSIGN_OR_RETURN(std::string page, marshalMember(pageCtx->PrevPage, "previous page"));
      user += kPagePrevWithPage;
      user += page;
      user += '\n';
      user += kPageViolationsToFix;
    } else {
      user += kPagePrevShort;
    }
    for (const std::string& v : violations) {
      user += "- ";
      user += v;
      user += '\n';
    }
    user += kPageFixAll;
  } else {
    user += analysis ? kPageAskAnalysis : kPageAskViz;
  }
  return user;
}

}  // namespace

base::Expected<std::vector<callMessage>> buildPageMessages(
    std::span<const DatasetRef> datasets, const PageContext* pageCtx,
    const std::vector<std::string>& violations) {
  if (datasets.empty()) return base::Unexpected(ErrNoDatasets());
  auto tail = pageTail(pageCtx, violations);
  if (!tail) return base::Unexpected(blockFirst(datasets, tail.error()));
  return std::vector<callMessage>{
      {.Role = "system", .Datasets = {}, .Content = systemPrompt(analysisTrack(pageCtx))},
      {.Role = "user", .Datasets = datasets, .Content = std::move(*tail)}};
}

}  // namespace internal

base::Expected<std::vector<Message>> BuildPageMessages(std::span<const DatasetRef> datasets,
                                                       const PageContext* pageCtx,
                                                       const std::vector<std::string>& violations) {
  ORVINTA_ASSIGN_OR_RETURN(auto messages,
                           internal::buildPageMessages(datasets, pageCtx, violations));
  return internal::plainMessages(std::move(messages));
}

base::Expected<plan::Page> Client::GeneratePage(const base::Context& ctx,
                                                std::span<const DatasetRef> datasets,
                                                const PageContext* pageCtx,
                                                const std::vector<std::string>& violations) const {
  auto messages = internal::buildPageMessages(datasets, pageCtx, violations);
  if (!messages) return base::Unexpected(base::WithPrefix("llm: ", messages.error()));
  std::optional<plan::Page> out;
  ORVINTA_RETURN_IF_ERROR(
      callJSON(ctx, std::move(*messages), [&out](std::string_view json) -> base::Expected<void> {
        ORVINTA_ASSIGN_OR_RETURN(out, plan::ParsePage(json));
        return {};
      }));
  return std::move(*out);
}

}  // namespace orvinta::llm

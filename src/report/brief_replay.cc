// A brief page rendered again from a stored run artifact: the stored plan is
// checked, bound and executed again on the stored table, with no model call,
// no file and no journal.

#include <utility>

#include "report/brief.h"

namespace orvinta::report {

namespace {

constexpr std::string_view kBriefTrack = "brief";
// The origin shown when the artifact stores no run meta.
// The name of the one table of a brief page.
constexpr std::string_view kBriefTable = "table";

}  // namespace

base::Expected<std::string> ReplayBrief(const runart::Artifact& artifact, std::string_view title,
                                        std::string_view lang) {
  if (!artifact.Brief || artifact.Datasets.empty()) {
    return base::Unexpected("runart: artifact has no brief plan to replay");
  }
  const plan::Brief& brief = *artifact.Brief;
  const parser::Table& table = artifact.Datasets.front().Table;

  if (auto ok = plan::ValidateBriefStructure(brief); !ok) {
    return base::Unexpected(base::WithPrefix("brief plan: ", ok.error()));
  }
  if (auto ok = plan::BindBrief(table, brief); !ok) {
    return base::Unexpected(
        base::WithPrefix("brief plan does not bind to the artifact data: ", ok.error()));
  }
  ORVINTA_ASSIGN_OR_RETURN(BriefRun run, ExecuteBrief(brief, table));

  const std::string_view pageLang = lang.empty() ? std::string_view(artifact.Lang) : lang;
  render::RunMeta meta;
  if (artifact.RunMeta) {
    meta = *artifact.RunMeta;
  } else {
    meta.Track = std::string(kBriefTrack);
    meta.Origin = std::string(kAgentBriefOrigin);
  }

  const render::BriefPageData data = BriefPageDataOf(run, pageLang, brief);
  plan::NamedTable named;
  named.Name = std::string(kBriefTable);
  named.Table = table;
  render::PageOptions opts;
  opts.Title = std::string(title);
  opts.Lang = std::string(pageLang);
  opts.Meta = std::move(meta);
  return render::RenderBriefPage(std::span<const plan::NamedTable>(&named, 1), data, opts);
}

}  // namespace orvinta::report

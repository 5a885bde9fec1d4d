// The run artifact of the table tracks: built after the page is written and
// streamed into its file beside the page.

#include "base/sha256.h"
#include "base/time.h"
#include "jsonx/jsonx.h"
#include "report/internal/outfile.h"
#include "report/internal/state.h"
#include "report/outfile.h"

namespace orvinta::report {

// Builds a record of a table-track run and streams it into a file whose path SidecarPath derives
// from the report path. buildRunArtifact copies tool, version, model, input identity, datasets,
// page, run meta, registry, provenance and journal phases out of runState and the caller's
// artifactInputs. writeRunArtifact then encodes that record into the file, and writeTableArtifact
// chains the two steps. The prompt version table is a function-local static, built on first use
// and shared by every artifact.
const std::map<std::string, std::string>& promptVersions() {
  static const std::map<std::string, std::string> versions = {
      {"extract", "v2"},  {"viz-brief", "v1"}, {"analysis-brief", "v1"}, {"analysis-plan", "v2"},
      {"findings", "v2"}, {"page", "v7"},      {"brief-plan", "v1.1"},
  };
  return versions;
}

std::string artifactInputName(std::string_view inputName) {
  // An empty name or "-" takes the stdin name; any other name keeps only what baseNameOf returns,
  // so directory parts stay out of the artifact.
  if (inputName.empty() || inputName == "-") return std::string(runart::kStdinName);
  return std::string(baseNameOf(inputName));
}

void runState::describeInput(const InputBytes& decoded, runart::InputInfo& out) const {
  // A parsed input's own hash and size are reused; the decoded bytes are hashed only when no
  // parsed input exists.
  if (parsedInput) {
    out.SHA256 = parsedInput->SHA256;
    out.Bytes = parsedInput->Bytes;
    return;
  }
  out.SHA256 = base::Sha256Hex(*decoded);
  out.Bytes = static_cast<int64_t>(decoded->size());
}

runart::Artifact runState::buildRunArtifact(const artifactInputs& in) {
  runart::Artifact a;
  // The time is cut to whole seconds (nanoseconds 0) before formatting.
  a.CreatedAt = base::FormatRFC3339(base::Time::FromUnix(base::Time::Now().UnixSeconds(), 0));
  a.Tool = tableToolLabel();
  a.Version = version;
  a.Commit = commit;
  if (runRes) {
    a.Model = runModel();
    a.BaseURL = runBaseURL();
  }
  a.Track = in.meta.Track;
  a.Lang = reportLang(in.tables);
  a.PromptVersions = promptVersions();
  a.Input.Name = artifactInputName(in.inputName);
  a.Input.Format = std::string(in.format);
  describeInput(in.decoded, a.Input);
  a.Datasets.reserve(in.refs.size());
  for (const llm::DatasetRef& r : in.refs) {
    a.Datasets.push_back(
        runart::DatasetRecord{r.Name, r.Description, r.Table, r.Semantics, r.ObservationUnit});
  }
  a.Page = in.page;
  a.RunMeta = in.meta;
  // A null or empty registry leaves both Registry and its hash unset; if marshalling fails, only
  // the hash stays unset.
  if (in.registry != nullptr && !in.registry->empty()) {
    a.Registry = *in.registry;
    if (auto text = jsonx::Marshal(*in.registry)) a.RegistrySHA256 = base::Sha256Hex(*text);
  }
  a.FindingsKind = findingsKind;
  a.Provenance = provenanceView(in.extracted);
  a.Title = title;
  if (journal) {
    a.Phases = journal->snapshot();
    a.Operations = journal->operations();
  }
  return a;
}

base::Expected<void> runState::writeRunArtifact(std::string_view reportPath,
                                                const runart::Artifact& artifact) {
  // runart::Encode hands the artifact to the writer chunk by chunk, and an encode or write error
  // is returned unchanged.
  return WriteAtomicStream(SidecarPath(reportPath), kPageMode, [&](const ChunkWriter& write) {
    return runart::Encode(artifact, write);
  });
}

base::Expected<void> writeTableArtifact(runState& st, const artifactInputs& in,
                                        std::string_view reportPath) {
  return st.writeRunArtifact(reportPath, st.buildRunArtifact(in));
}

}  // namespace orvinta::report

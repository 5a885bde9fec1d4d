// replay: a report page rendered again from the run artifact an earlier run
// wrote beside it, with no model call. A page artifact's plan is validated
// again under its track's rules before anything is drawn, its charts are
// aggregated again from the stored tables; a brief artifact goes through
// the brief track's replay. The page is written like a new report.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/fs.h"
#include "base/time.h"
#include "cli/cli.h"
#include "profile/profile.h"
#include "render/page.h"
#include "report/brief.h"
#include "report/outfile.h"
#include "report/render_inputs.h"

namespace orvinta::cli {

namespace {

constexpr std::string_view kReplayUsage = "replay <run-artifact.json>";
constexpr std::string_view kReplayShort =
    "Re-render the report from a saved run artifact without calling the LLM";
constexpr std::string_view kStageReplayBrief = "Воспроизведение короткого плана";
constexpr std::string_view kKindPage = "replay";
constexpr std::string_view kKindBrief = "replay-brief";
constexpr mode_t kOutDirMode = 0755;

std::string tooLarge(size_t limit) {
  return "file exceeds the " + std::to_string(limit) + "-byte limit";
}

// The title of the page: --title when given, else the stored title flag.
std::string titleOf(const options& o, const runart::Artifact& a) {
  return !o.title.empty() ? o.title : a.Title;
}

// Writes the page (at --out, else under an automatic name in the output
// folder) and gives its path; a failure ends the running stage as failed.
base::Expected<std::string> writePage(options& o, const runart::Artifact& a, std::string_view html,
                                      std::string_view kind) {
  progress& prog = *o.prog;
  if (!o.out.empty()) {
    if (auto ok = report::WriteAtomic(o.out, html, report::kPageMode); !ok) {
      prog.Fail();
      return base::Unexpected(failCause(report::kExitWrite, ok.error(),
                                        "write " + o.out + ": " + ok.error().Message()));
    }
    return o.out;
  }
  if (auto ok = base::MkdirAll(o.effOutDir, kOutDirMode); !ok) {
    prog.Fail();
    return base::Unexpected(failCause(report::kExitWrite, ok.error(),
                                      "create " + o.effOutDir + ": " + ok.error().Message() +
                                          " (set --out-dir or --out to pick another location)"));
  }
  const std::string stem = report::AutoOutStem(a.Input.Name, kind, base::Time::NowLocal());
  auto path = report::WriteAutoNamed(o.effOutDir, stem, html);
  if (!path) {
    prog.Fail();
    return base::Unexpected(
        failCause(report::kExitWrite, path.error(),
                  "write report in " + o.effOutDir + ": " + path.error().Message()));
  }
  return path;
}

// The path on standard output and the browser; neither can fail the
// command.
void announce(const options& o, const std::string& path) {
  (void)o.stdOut->Write(path + "\n");
  if (o.effOpen && o.opener) (void)o.opener(path);
}

}  // namespace

base::Expected<base::SharedBytes> readBounded(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::PathError("open", path, errno));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeOnReturn{fd};

  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Unexpected(base::PathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return base::Unexpected(path + " is a directory");

  // A file whose status already says it is too large would only be read to
  // one byte past the limit to be refused: refuse it at once.
  const bool sized = st.st_size > 0;
  if (sized && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) {
    return base::Unexpected(tooLarge(limit));
  }
  // A large file is mapped, not copied: its tables are decoded straight from
  // it, and the pages they came from are let go behind the reader. A file
  // cut short meanwhile ends the command instead of crashing it.
  if (sized && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= base::kMapMinBytes) {
    if (base::SharedBytes mapped = base::MapRegularFileOnce(fd, static_cast<size_t>(st.st_size))) {
      base::ExitOnVanishedPages("orvinta: read artifact: " + path +
                                    ": the file was cut short while it was being read \u2014 "
                                    "replay again once nothing writes to it\n",
                                report::kExitInput);
      return mapped;
    }
  }
  size_t want = limit + 1;
  if (sized && static_cast<uint64_t>(st.st_size) < want) want = static_cast<size_t>(st.st_size);
  auto data = base::ReadAtMost(fd, want);
  if (!data) {
    const auto* f = data.error().As<base::FileReadError>();
    return base::Unexpected(base::PathError("read", path, f != nullptr ? f->Errno : EIO));
  }
  if (data->size() > limit) return base::Unexpected(tooLarge(limit));
  return base::ShareString(std::move(*data));
}

base::Expected<void> renderArtifact(options& o, const runart::Artifact& artifact) {
  if (artifact.Brief) return renderBriefArtifact(o, artifact);
  progress& prog = *o.prog;

  // The stored tables as they are, and their references.
  std::vector<parser::Table> tables;
  std::vector<llm::DatasetRef> refs;
  tables.reserve(artifact.Datasets.size());
  refs.reserve(artifact.Datasets.size());
  for (const runart::DatasetRecord& d : artifact.Datasets) {
    tables.push_back(d.Table);
    llm::DatasetRef& r = refs.emplace_back();
    r.Name = d.Name;
    r.Description = d.Description;
    r.Profile = profile::Build(d.Table);
    r.Semantics = d.Semantics;
    r.ObservationUnit = d.ObservationUnit;
  }
  const std::vector<plan::NamedTable> named = report::NamedTables(tables, refs);

  // The stored page is judged as strictly as the run judged it, before any
  // stage is drawn.
  plan::Page page = *artifact.Page;
  if (auto ok = plan::ValidatePageInTrack(page, named, artifact.PageRules()); !ok) {
    return base::Unexpected(
        failCause(report::kExitInput, ok.error(),
                  "artifact page failed validation (edited or corrupted artifact?): " +
                      ok.error().Message()));
  }

  // Every section's chart aggregated again from the stored tables.
  prog.Start(report::kStageTransform);
  auto aggs = report::SectionAggs(page, tables, refs);
  if (!aggs) {
    prog.Fail();
    return base::Unexpected(aggs.error());
  }
  prog.Done();

  // The page, with the stored run meta, registry and provenance as they are.
  prog.Start(report::kStageRender);
  render::PageOptions opts;
  opts.Title = titleOf(o, artifact);
  opts.Lang = artifact.Lang;
  opts.Meta = artifact.RunMeta;
  if (artifact.Registry) opts.Registry = *artifact.Registry;
  opts.Provenance = artifact.Provenance;
  opts.Units = report::AxisUnitsOf(refs);
  auto html = render::RenderPage(page, *aggs, named, opts);
  if (!html) {
    prog.Fail();
    return base::Unexpected(
        failCause(report::kExitGeneric, html.error(), render::ErrorText(html.error())));
  }

  ORVINTA_ASSIGN_OR_RETURN(std::string path, writePage(o, artifact, *html, kKindPage));
  prog.Done();
  announce(o, path);
  return {};
}

base::Expected<void> renderBriefArtifact(options& o, const runart::Artifact& artifact) {
  progress& prog = *o.prog;
  prog.Start(kStageReplayBrief);
  auto html = report::ReplayBrief(artifact, titleOf(o, artifact), "");
  if (!html) {
    prog.Fail();
    return base::Unexpected(failCause(report::kExitInput, html.error(), html.error().Message()));
  }
  prog.Done();

  prog.Start(report::kStageRender);
  ORVINTA_ASSIGN_OR_RETURN(std::string path, writePage(o, artifact, *html, kKindBrief));
  prog.Done();
  announce(o, path);
  return {};
}

base::Expected<void> runReplay(options& o, Command& cmd, const std::vector<std::string>& args) {
  // The display and the settings the report command shares.
  o.prog = newProgress(*o.stdErr);
  ORVINTA_RETURN_IF_ERROR(applyFileSettings(o, cmd));

  // The artifact at its path as given.
  auto data = readBounded(args.front(), o.artifactLimit);
  if (!data) {
    return base::Unexpected(
        failCause(report::kExitInput, data.error(), "read artifact: " + data.error().Message()));
  }
  auto artifact = runart::Load(**data);
  if (!artifact) {
    return base::Unexpected(
        failCause(report::kExitInput, artifact.error(), artifact.error().Message()));
  }
  // The loaded artifact holds all it needs; its text goes before the page is
  // drawn.
  data->reset();
  return renderArtifact(o, *artifact);
}

Command& newReplayCommand(options& o, Command& parent) {
  Command& cmd = parent.AddCommand("replay", kReplayUsage, kReplayShort);
  cmd.Text("out", &o.out, "", "write the re-rendered report to this exact FILE");
  cmd.Text("out-dir", &o.outDir, "",
           "directory for the auto-named re-rendered report (default: orvinta-reports folder "
           "next to the binary; config out_dir)");
  cmd.Bool("no-open", &o.noOpen, false, "do not open the report in the browser");
  cmd.Text("title", &o.title, "", "override the report title (default: the artifact's title flag)");
  cmd.SetArgs(Positionals::kExactlyOne);
  cmd.SetAction(
      [&o](Command& c, const std::vector<std::string>& args) { return runReplay(o, c, args); });
  return cmd;
}

}  // namespace orvinta::cli

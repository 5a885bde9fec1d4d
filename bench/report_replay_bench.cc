// replay of a large run artifact, as the replay command does it after its
// settings: the artifact read and loaded, the page validated again, the
// sections aggregated again, the page rendered and written.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "bench_util.h"
#include "cli/cli.h"
#include "generated_table.h"
#include "report/report.h"
#include "runart/runart.h"

namespace {

namespace cli = orvinta::cli;
namespace report = orvinta::report;

// A folder for the files, removed at the end.
class replayDir {
 public:
  replayDir() {
    char tmpl[] = "/tmp/orvinta-bench-replay-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~replayDir() {
    if (path_.empty()) return;
    std::string cmd = "rm -rf '";
    cmd += path_;
    cmd += '\'';
    std::system(cmd.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Loads and replays the artifact at path to out; the page's path is what the
// command would print.
orvinta::base::Expected<void> replayOnce(cli::options& o, const std::string& path) {
  ORVINTA_ASSIGN_OR_RETURN(orvinta::base::SharedBytes data,
                           cli::readBounded(path, cli::kMaxArtifactBytes));
  ORVINTA_ASSIGN_OR_RETURN(orvinta::runart::Artifact a, orvinta::runart::Load(*data));
  data.reset();
  return cli::renderArtifact(o, a);
}

// The artifact of a run without the model on the generated 1,000,000-row,
// 20-column CSV, replayed: bytes per second of artifact (goal: at least
// 100 MB/s). The replayed page must be the run's page byte for byte.
void BM_Report_Replay(benchmark::State& state) {
  replayDir dir;
  std::string runPage = dir.path();
  runPage += "/run.html";
  report::Request req;
  req.Data = orvinta::bench::SharedGeneratedCSV();
  req.Name = "generated.csv";
  req.NoLLM = true;
  req.Out = runPage;
  auto res = report::Runner{}.Run(orvinta::base::Context::Background(), std::move(req));
  if (!res || res->ArtifactPath.empty()) {
    state.SkipWithError(res ? "no run artifact" : res.error().Message().c_str());
    return;
  }
  const std::string artifact = res->ArtifactPath;
  const std::string page = std::move(res->HTML);
  res = {};
  int64_t artifactBytes = 0;
  {
    auto data = cli::readBounded(artifact, cli::kMaxArtifactBytes);
    if (!data) {
      state.SkipWithError(data.error().Message().c_str());
      return;
    }
    artifactBytes = static_cast<int64_t>((*data)->size());
  }

  cli::StringWriter out;
  cli::StringWriter err;
  cli::options o;
  o.stdOut = &out;
  o.stdErr = &err;
  o.effOpen = false;
  o.out = dir.path();
  o.out += "/replay.html";
  o.prog = cli::off(err);
  if (auto ok = replayOnce(o, artifact); !ok) {
    state.SkipWithError(ok.error().Message().c_str());
    return;
  }
  auto replayed = cli::readBounded(o.out, cli::kMaxArtifactBytes);
  if (!replayed || **replayed != page) {
    state.SkipWithError("the replayed page is not the run's page");
    return;
  }

  orvinta::bench::ResetPeakResident();
  for (auto _ : state) {
    auto ok = replayOnce(o, artifact);
    if (!ok) {
      state.SkipWithError(ok.error().Message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * artifactBytes);
  state.counters["artifact_bytes"] = static_cast<double>(artifactBytes);
  state.counters["page_bytes"] = static_cast<double>(page.size());
  orvinta::bench::ReportPeakResident(state);
}
BENCHMARK(BM_Report_Replay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

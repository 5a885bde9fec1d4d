// The files of a run: the page, under its fixed or automatic name, and the
// run artifact beside it.

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

#include "base/fs.h"
#include "base/sha256.h"
#include "report/internal/outfile.h"
#include "report/internal/state.h"
#include "report/outfile.h"

namespace orvinta::report {

namespace {

constexpr mode_t kOutDirMode = 0755;

}  // namespace

const std::map<std::string, std::string>& promptVersions() {
  static const std::map<std::string, std::string> versions = {
      {"extract", "v2"},  {"viz-brief", "v1"}, {"analysis-brief", "v1"}, {"analysis-plan", "v2"},
      {"findings", "v2"}, {"page", "v7"},      {"brief-plan", "v1.1"},
  };
  return versions;
}

std::string artifactInputName(std::string_view inputName) {
  if (inputName.empty() || inputName == "-") return std::string(runart::kStdinName);
  return std::string(baseNameOf(inputName));
}

base::Expected<std::string> writeReportFile(const runConfig& cfg, runServices& svc,
                                            std::string_view page, std::string_view kind) {
  const std::string& out = cfg.out;
  if (!out.empty()) {
    // An artifact at the sidecar path is of an earlier run: it goes before
    // the new page takes the name, never after, so that at no moment does
    // the page lie beside an artifact of another run. This run's artifact,
    // if any, comes after the page.
    if (auto ok = WriteAtomic(out, page, kPageMode, [&] { removeStaleSidecar(svc, out); }); !ok) {
      return svc.failStage(kExitWrite, ok.error(), "write " + out + ": " + ok.error().Message());
    }
    return out;
  }
  const std::string& dir = cfg.outDir;
  if (auto ok = base::MkdirAll(dir, kOutDirMode); !ok) {
    return svc.failStage(kExitWrite, ok.error(),
                         "create " + dir + ": " + ok.error().Message() +
                             " (set --out-dir or --out to pick another location)");
  }
  std::string stem = AutoOutStem(cfg.inputName, kind, svc.localNow());
  auto path = WriteAutoNamed(dir, stem, page);
  if (!path) {
    return svc.failStage(kExitWrite, path.error(),
                         "write report in " + dir + ": " + path.error().Message());
  }
  return *path;
}

base::Expected<size_t> writeRunArtifact(std::string_view reportPath,
                                        const runart::Artifact& artifact) {
  size_t bytes = 0;
  ORVINTA_RETURN_IF_ERROR(
      WriteAtomicStream(SidecarPath(reportPath), kPageMode, [&](const ChunkWriter& write) {
        return runart::Encode(artifact, [&](std::string_view chunk) {
          bytes += chunk.size();
          return write(chunk);
        });
      }));
  return bytes;
}

void removeStaleSidecar(const runServices& svc, std::string_view reportPath) {
  std::string sidecar = SidecarPath(reportPath);
  struct stat st;
  if (::lstat(sidecar.c_str(), &st) != 0) return;
  if (fileOps().unlink(sidecar.c_str()) != 0) {
    svc.message("orvinta: stale run artifact " + sidecar +
                " not removed: " + base::PathError("remove", sidecar, errno).Message() + "\n");
  }
}

void describeInput(const std::optional<runart::InputInfo>& parsed, const InputBytes& decoded,
                   runart::InputInfo& out) {
  if (parsed) {
    out.SHA256 = parsed->SHA256;
    out.Bytes = parsed->Bytes;
    return;
  }
  out.SHA256 = base::Sha256Hex(*decoded);
  out.Bytes = static_cast<int64_t>(decoded->size());
}

std::string writeArtifactBeside(runServices& svc, std::string_view path,
                                const std::function<base::Expected<size_t>()>& write) {
  auto bytes = write();
  if (!bytes) {
    svc.message("orvinta: run artifact not written: " + bytes.error().Message() + "\n");
    return {};
  }
  std::string artifactPath = SidecarPath(path);
  svc.debugf("run artifact: " + artifactPath);
  // What a run writes, replay reads, but for the few shapes of input that
  // write more than any input byte can be allowed (runart::kMaxArtifactBytes):
  // those are told, not left to find out at the replay.
  if (*bytes > svc.artifactLimit()) {
    svc.warn("run artifact " + artifactPath + " is " + std::to_string(*bytes) +
             " bytes, over the " + std::to_string(svc.artifactLimit()) +
             "-byte limit of replay: replay will refuse it");
  }
  return artifactPath;
}

}  // namespace orvinta::report

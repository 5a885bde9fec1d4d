// The run driver: decoding, the brief-plan guards, the format and the
// choice of the track, in the order a run takes them.

#include <utility>

#include "base/parallel.h"
#include "base/sha256.h"
#include "base/text.h"
#include "parser/parser.h"
#include "report/internal/tracks.h"

namespace orvinta::report {

namespace {

constexpr std::string_view kBriefWithDeep =
    "--plan builds the page from the authored brief without LLM \u2014 it is incompatible with "
    "--deep (the analysis track plans its own page)";
constexpr std::string_view kBriefWithMeta =
    "--plan carries its own units in its units block \u2014 a --meta data contract cannot apply "
    "to it; fold the units into the plan";
constexpr std::string_view kBriefWithText =
    "--plan binds to tabular data; free text needs the extract phase first \u2014 extract once "
    "(orvinta text.txt), then pass the resulting dataset with --plan";

// Releases the run deadline on every way out of Run.
class deadlineRelease {
 public:
  explicit deadlineRelease(std::optional<base::Context> ctx) : ctx_(std::move(ctx)) {}
  ~deadlineRelease() {
    if (ctx_) ctx_->Cancel();
  }
  deadlineRelease(const deadlineRelease&) = delete;
  deadlineRelease& operator=(const deadlineRelease&) = delete;

 private:
  std::optional<base::Context> ctx_;
};

std::string encodingList() {
  std::string out;
  for (std::string_view e : parser::Encodings()) {
    if (!out.empty()) out += '|';
    out += e;
  }
  return out;
}

// The input decoded by the configured encoding, or by the detected one;
// valid UTF-8 moves through unchanged, without a copy.
base::Expected<InputBytes> decodeInput(const runState& st, base::SharedBytes data) {
  if (st.cfg.encoding != "auto") return parser::DecodeWith(st.cfg.encoding, std::move(data));
  parser::LegacyGuess guess = parser::DetectLegacy(*data);
  if (!guess.Confident) {
    st.svc.debugf("input encoding detected as " + std::string(guess.Name) +
                  " with low confidence; if the report has mojibake, pass --encoding explicitly (" +
                  encodingList() + ")");
  }
  return parser::DecodeWith(guess.Name, std::move(data));
}

// The format as configured, else detected from the input name and bytes.
base::Expected<std::string> resolveFormat(const runConfig& cfg, std::string_view decoded) {
  if (cfg.format.empty()) {
    ORVINTA_ASSIGN_OR_RETURN(parser::Format f, parser::Detect(cfg.inputName, decoded));
    return std::string(parser::FormatName(f));
  }
  parser::Format f;
  if (parser::ParseFormat(cfg.format, f)) return cfg.format;
  return base::Unexpected("unknown format " + base::Quote(cfg.format) +
                          " (want csv, json, md, yaml, toml or text)");
}

// Parses the decoded input. When a run artifact is to be written, its
// digest of the same bytes is taken meanwhile on a second task, so that it
// adds nothing to the run's time.
base::Expected<parser::Table> parseBesideDigest(runState& st, const InputBytes& input,
                                                std::string_view format) {
  if (st.cfg.noRunArtifact) return parser::Parse(input, format);
  std::optional<base::Expected<parser::Table>> table;
  base::ParallelFor(2, [&](size_t task) {
    if (task == 0) {
      table = parser::Parse(input, format);
    } else {
      runart::InputInfo info;
      info.SHA256 = base::Sha256Hex(*input);
      info.Bytes = static_cast<int64_t>(input->size());
      st.parsedInput = std::move(info);
    }
  });
  return std::move(*table);
}

// The tracks of tabular input: an authored brief plan, the question path
// when it takes the run, else the table track.
base::Expected<Result> runTabular(runState& st, const base::Context& ctx, InputBytes input,
                                  std::string_view format, parser::Table table) {
  if (st.cfg.brief) {
    return briefTrack(st).run(input, format, table, kAgentBriefOrigin, *st.cfg.brief);
  }
  ORVINTA_ASSIGN_OR_RETURN(std::optional<Result> taken,
                           briefTrack(st).tryQuestion(ctx, input, format, table));
  if (taken) return std::move(*taken);
  // No later step reads the input bytes once the artifact's record of them
  // is taken (or without the artifact): they go now, unless the table's
  // texts still lie in them.
  if (st.cfg.noRunArtifact || st.parsedInput) input.reset();
  std::vector<parser::Table> tables;
  tables.push_back(std::move(table));
  return tableTrack(st).run(ctx, input, format, tables, {});
}

// The run after its deadline is set: decoding, the guards, the format and
// the track. Errors after the format carry the run's outcome.
base::Expected<Result> runTracks(runState& st, const base::Context& ctx, base::SharedBytes data) {
  st.svc.openRawDumps();
  st.svc.progress().Start(kStageRead);

  auto decoded = decodeInput(st, std::move(data));
  if (!decoded) return st.svc.failStage(kExitInput, decoded.error(), decoded.error().Message());
  InputBytes input = std::move(*decoded);

  if (st.cfg.brief) {
    if (st.cfg.deep) return st.svc.failStage(kExitInput, std::string(kBriefWithDeep));
    if (st.cfg.hasContract()) return st.svc.failStage(kExitInput, std::string(kBriefWithMeta));
  }

  auto format = resolveFormat(st.cfg, *input);
  if (!format) {
    return st.svc.failStage(
        st.svc.wrapFailure(FailCause(kExitInput, format.error(), format.error().Message())));
  }

  if (*format == "text") {
    if (st.cfg.brief) return st.svc.failStage(kExitInput, std::string(kBriefWithText));
    st.svc.progress().Done();
    auto res = textTrack(st).run(ctx, input);
    if (!res) return base::Unexpected(st.svc.wrapFailure(res.error()));
    return res;
  }

  auto table = parseBesideDigest(st, input, *format);
  if (!table) {
    return st.svc.failStage(st.svc.wrapFailure(FailCause(
        kExitInput, table.error(), "parse " + st.cfg.inputName + ": " + table.error().Message())));
  }
  st.svc.progress().Done();

  auto res = runTabular(st, ctx, std::move(input), *format, std::move(*table));
  if (!res) return base::Unexpected(st.svc.wrapFailure(res.error()));
  return res;
}

}  // namespace

base::Expected<Result> Runner::Run(const base::Context& ctx, Request req) const {
  // The input bytes as given, shared (a mapped file) or taken over.
  base::SharedBytes data =
      req.SharedData ? std::move(req.SharedData) : base::ShareString(std::move(req.Data));
  std::string name = std::move(req.Name);
  runState st(*this, static_cast<Options&&>(req), std::move(name));

  // The run deadline covers every model call of the run.
  base::Context runCtx = ctx;
  std::optional<base::Context> derived;
  if (st.cfg.hasDeadline()) {
    derived = ctx.WithTimeout(st.cfg.totalBudget);
    runCtx = *derived;
  }
  deadlineRelease release(derived);
  return runTracks(st, runCtx, std::move(data));
}

}  // namespace orvinta::report

#pragma once

// Package runart: the run artifact, one JSON document beside every page that
// holds what is needed to render the page again without any model call: the
// datasets as parsed, the page plan or brief plan, the run meta, the results
// registry, the provenance of extracted data, the model phases with their
// prompt versions, and where the input and the model settings came from.
//
//   ORVINTA_RETURN_IF_ERROR(runart::Encode(artifact, sink));   // streamed
//   ORVINTA_ASSIGN_OR_RETURN(runart::Artifact a, runart::Load(bytes));
//   plan::PageRules rules = a.PageRules();
//
// The encoding is indented by two spaces, members in declaration order, map
// members (prompt versions, chart specs) in ascending byte order, "<", ">"
// and "&" escaped, no newline at the end. Load reads strictly: repeated and
// unknown keys in the artifact's records and anything after the root fail,
// and numbers in free-form places (chart specs) keep their exact text, so
// Marshal(Load(Marshal(a))) gives Marshal(a) again byte for byte.
//
// Functions are pure and may run concurrently; an Artifact is a plain value.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jsonx/fields.h"
#include "jsonx/writer.h"
#include "parser/table.h"
#include "parser/table_json.h"
#include "plan/plan.h"
#include "render/page.h"
#include "render/render.h"
#include "results/results.h"
#include "semantics/semantics.h"

namespace orvinta::runart {

// The only format version this program writes and reads.
inline constexpr int64_t kFormatVersion = 1;

// The bytes of artifact an input byte can take, and so the largest artifact
// replay reads: 32 for each byte of the largest input the report command
// takes (512 MiB), 16 GiB.
//
// Nearly all of a large artifact is its rows. In the indented layout a row
// stands on lines of its own, 24 bytes of brackets and indentation, and each
// cell on a line of its own, 14 bytes of comma and indentation before its
// value: null 4 bytes, a number at most 4 per character it was read from
// ("9e15" is 9000000000000000), a text at most 6 per byte ("<" is \u003c,
// and a code-page byte is at most 3 bytes of UTF-8) and its quotes. In a CSV
// or Markdown table each cell takes at least one input byte (its separator
// or the line end), and a row of one cell at least two (a blank line is no
// row), so the most a row can take is 30 bytes per input byte: two empty
// cells, ",\n", (24 + 2 * 18) / 2. One character a row takes 20.5, one "<"
// 23. Measured: 30.0, 23.0 and 20.5, plus about 2 kB. The table is stored
// once; what stands beside the rows (the columns, the type diagnostics of
// doubtful columns, the page plan, the run meta) comes to kilobytes for an
// ordinary header, and the other 2 bytes per input byte leave room for it.
//
// Two shapes can take more: records (JSON, YAML, TOML) that leave most keys
// out, each missing key a null of 18 bytes, with up to the 4 cells per
// decoded byte that the readers allow (77 per byte measured), and headers of
// some hundred thousand names or of names of many MiB, which are written in
// several places (41 per byte measured for 100,000 names of doubtful type,
// 36 for one name of 4 MiB of "<"). A limit for them would lie at 40 GiB or
// more and let through artifacts whose tables no machine of 24 GiB holds; a
// run whose artifact is over the limit says so instead, in a warning line
// and in its outcome.
inline constexpr size_t kArtifactBytesPerInputByte = 32;
inline constexpr size_t kMaxArtifactBytes = kArtifactBytesPerInputByte * (size_t{512} << 20);

// The input name recorded for standard input or an empty name.
inline constexpr std::string_view kStdinName = "orvinta";

// One model phase of a run, as the run journal records it.
struct Phase {
  std::string Name;  // "extract", "viz-brief", "analysis-brief", ...
  int64_t DurationMs = 0;
  int64_t Attempts = 0;
  bool SemanticRetry = false;
  std::string Outcome;  // "ok", "retry-ok", "failed" or "degraded"; empty while unfinished
  std::string Error;    // scrubbed
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t PayloadBytes = 0;  // the largest request body of the phase
  bool ContextRisk = false;
  friend bool operator==(const Phase&, const Phase&) = default;
};
constexpr auto JSONFields(jsonx::Tag<Phase>) {
  using jsonx::Field;
  using jsonx::kOmitEmpty;
  return jsonx::Fields(Field("name", &Phase::Name), Field("duration_ms", &Phase::DurationMs),
                       Field("attempts", &Phase::Attempts),
                       Field("semantic_retry", &Phase::SemanticRetry, kOmitEmpty),
                       Field("outcome", &Phase::Outcome), Field("error", &Phase::Error, kOmitEmpty),
                       Field("prompt_tokens", &Phase::PromptTokens, kOmitEmpty),
                       Field("completion_tokens", &Phase::CompletionTokens, kOmitEmpty),
                       Field("payload_bytes", &Phase::PayloadBytes, kOmitEmpty),
                       Field("context_risk", &Phase::ContextRisk, kOmitEmpty));
}

// One analysis-plan item as executed (or skipped).
struct Operation {
  std::string ID;
  std::string Op;
  std::string Dataset;
  std::vector<std::string> Columns;
  std::string Question;
  std::string Status;  // "executed" or "skipped"
  std::string Reason;
  friend bool operator==(const Operation&, const Operation&) = default;
};
constexpr auto JSONFields(jsonx::Tag<Operation>) {
  using jsonx::Field;
  using jsonx::kOmitEmpty;
  return jsonx::Fields(
      Field("id", &Operation::ID), Field("op", &Operation::Op),
      Field("dataset", &Operation::Dataset), Field("columns", &Operation::Columns, kOmitEmpty),
      Field("question", &Operation::Question, kOmitEmpty), Field("status", &Operation::Status),
      Field("reason", &Operation::Reason, kOmitEmpty));
}

// Where the input came from. Digest and length describe the bytes after
// code-page decoding, not the file as read.
struct InputInfo {
  std::string Name;    // kStdinName for standard input, else the base name
  std::string Format;  // the resolved format; "text" for extracted input
  std::string SHA256;  // of the decoded bytes, lower-case hexadecimal
  int64_t Bytes = 0;   // length of the decoded bytes
  friend bool operator==(const InputInfo&, const InputInfo&) = default;
};
constexpr auto JSONFields(jsonx::Tag<InputInfo>) {
  using jsonx::Field;
  return jsonx::Fields(Field("name", &InputInfo::Name),
                       Field("format", &InputInfo::Format, jsonx::kOmitEmpty),
                       Field("sha256", &InputInfo::SHA256), Field("bytes", &InputInfo::Bytes));
}

// One dataset as parsed (or extracted). The grain is not stored.
struct DatasetRecord {
  std::string Name;
  std::string Description;  // the extraction's description
  parser::Table Table;
  std::vector<semantics::ColumnSemantics> Semantics;  // only when a data contract applied
  std::string ObservationUnit;                        // from the contract
};

namespace internal {
// The key table of a dataset record, shared by the record and the forms in
// which it is read and written.
template <class D>
constexpr auto DatasetRecordFields() {
  using jsonx::Field;
  using jsonx::kOmitEmpty;
  return jsonx::Fields(Field("name", &D::Name), Field("description", &D::Description, kOmitEmpty),
                       Field("table", &D::Table), Field("semantics", &D::Semantics, kOmitEmpty),
                       Field("observation_unit", &D::ObservationUnit, kOmitEmpty));
}
}  // namespace internal

constexpr auto JSONFields(jsonx::Tag<DatasetRecord>) {
  return internal::DatasetRecordFields<DatasetRecord>();
}

// The run artifact. Members are in the order of the document's keys; empty
// texts and lists and absent optionals are left out of the document, except
// the members noted as always written.
struct Artifact {
  int64_t FormatVersion = kFormatVersion;  // always written; 0 is written as 1
  std::string CreatedAt;                   // always written: UTC, RFC 3339, whole seconds
  std::string Tool;                        // always written
  std::string Version;
  std::string Commit;
  std::string Model;    // only when the run resolved model settings
  std::string BaseURL;  // redacted; same condition
  std::string Track;    // always written: "visualization", "analysis" or "brief"
  std::string Lang;
  std::optional<std::map<std::string, std::string>> PromptVersions;  // phase -> version
  InputInfo Input;                                                   // always written
  std::string RegistrySHA256;                            // digest of the registry's compact JSON
  std::vector<DatasetRecord> Datasets;                   // always written
  std::optional<plan::Page> Page;                        // always written; null for the brief track
  std::optional<render::RunMeta> RunMeta;                // the page's run meta
  std::optional<std::vector<results::Result>> Registry;  // absent: no registry was stored
  std::string FindingsKind;
  std::vector<render::ProvenanceDataset> Provenance;
  std::string Title;  // the title option, not the page's own title
  std::optional<plan::Brief> Brief;
  std::vector<Phase> Phases;
  std::vector<Operation> Operations;

  // How strictly the stored page is judged again: visualization only unless
  // the track is exactly "analysis"; the stored language; on that track the
  // findings kind and the evidence map over the registry's results, a later
  // id replacing an earlier one. An analysis artifact without a registry
  // gets an empty map (the encoding leaves an empty registry out), so its
  // page is held to the registry checks like the run's page was.
  plan::PageRules PageRules() const;
};

namespace internal {
// The key table of the artifact, shared by the record and the forms in which
// it is read and written.
template <class A>
constexpr auto ArtifactFields() {
  using jsonx::Field;
  using jsonx::kOmitEmpty;
  return jsonx::Fields(
      Field("format_version", &A::FormatVersion), Field("created_at", &A::CreatedAt),
      Field("tool", &A::Tool), Field("version", &A::Version, kOmitEmpty),
      Field("commit", &A::Commit, kOmitEmpty), Field("model", &A::Model, kOmitEmpty),
      Field("base_url", &A::BaseURL, kOmitEmpty), Field("track", &A::Track),
      Field("lang", &A::Lang, kOmitEmpty), Field("prompt_versions", &A::PromptVersions, kOmitEmpty),
      Field("input", &A::Input), Field("registry_sha256", &A::RegistrySHA256, kOmitEmpty),
      Field("datasets", &A::Datasets), Field("page", &A::Page),
      Field("run_meta", &A::RunMeta, kOmitEmpty), Field("registry", &A::Registry, kOmitEmpty),
      Field("findings_kind", &A::FindingsKind, kOmitEmpty),
      Field("provenance", &A::Provenance, kOmitEmpty), Field("title", &A::Title, kOmitEmpty),
      Field("brief", &A::Brief, kOmitEmpty), Field("phases", &A::Phases, kOmitEmpty),
      Field("operations", &A::Operations, kOmitEmpty));
}
}  // namespace internal

constexpr auto JSONFields(jsonx::Tag<Artifact>) { return internal::ArtifactFields<Artifact>(); }

// Writes the artifact's encoding into sink as it is produced; the chunks
// together are Marshal's bytes. The rows of the datasets' tables, nearly all
// of a large artifact, are encoded in chunks of rows on base::ThreadCount()
// threads and handed to the sink in order while later chunks are still
// being encoded; the rest of the document goes through one writer in pieces
// of about chunkBytes (0: jsonx::kDefaultChunkBytes). Nothing of the
// document is held beyond a few row chunks per thread, the writer's piece
// and the largest single value, and the bytes do not depend on the thread
// count. The sink is called by one thread at a time, not always the
// caller's. An empty registry is left out like an absent one. Errors:
// "runart: marshal: %w" around the writer's error (a NaN or an infinity
// somewhere; the first in the document), or the sink's own error unchanged;
// the sink may then have received part of the document.
base::Expected<void> Encode(const Artifact& artifact, const jsonx::Sink& sink,
                            size_t chunkBytes = 0);

// The encoding as one text. Error: "runart: marshal: %w".
base::Expected<std::string> Marshal(const Artifact& artifact);

namespace internal {
// The cells in one chunk of table rows unless told otherwise.
inline constexpr size_t kRowChunkCells = size_t{1} << 14;

// Encode with the rows cut into chunks of about rowChunkCells cells (0:
// kRowChunkCells, and never less than one row), so that tests can cross
// chunk boundaries with small tables.
base::Expected<void> EncodeChunked(const Artifact& artifact, const jsonx::Sink& sink,
                                   size_t chunkBytes, size_t rowChunkCells);

// The encoding written value by value through one jsonx::Writer on the
// calling thread: the reference that Encode's bytes and errors equal.
base::Expected<std::string> MarshalReference(const Artifact& artifact);
// The same, streamed into sink in pieces of about jsonx::kDefaultChunkBytes.
base::Expected<void> EncodeReference(const Artifact& artifact, const jsonx::Sink& sink);
}  // namespace internal

// Reads an artifact back. In order, the first failure wins:
//   "runart: %w" around the strict reader's error ("invalid JSON: ...");
//   "runart: unsupported format version %d (this binary writes and reads %d)"
//   (a version of 0 is refused too);
//   "runart: artifact has no page" (neither a page nor a brief plan);
//   "runart: artifact has no datasets";
//   "runart: dataset %q: column %q, row %d: number %s does not fit a 64-bit
//   float" (rows counted from 1);
//   "runart: dataset %q: table: %v" for any other fault of a stored table.
// Table rows shorter than the columns get nulls for the missing cells.
base::Expected<Artifact> Load(std::string_view data);

}  // namespace orvinta::runart

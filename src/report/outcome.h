#pragma once

// The machine-readable outcome of a run and the records it carries: one
// Phase per model phase, one Operation per executed analysis-plan item. The
// same Phase and Operation records stand in the run artifact. Field order is
// the JSON key order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jsonx/fields.h"

namespace orvinta::report {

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

// A file the run wrote.
struct OutcomeFile {
  std::string Path;
  int64_t Bytes = 0;
  friend bool operator==(const OutcomeFile&, const OutcomeFile&) = default;
};
constexpr auto JSONFields(jsonx::Tag<OutcomeFile>) {
  return jsonx::Fields(jsonx::Field("path", &OutcomeFile::Path),
                       jsonx::Field("bytes", &OutcomeFile::Bytes, jsonx::kOmitEmpty));
}

struct OutcomeRegistry {
  int64_t Total = 0;
  int64_t Available = 0;
  friend bool operator==(const OutcomeRegistry&, const OutcomeRegistry&) = default;
};
constexpr auto JSONFields(jsonx::Tag<OutcomeRegistry>) {
  return jsonx::Fields(jsonx::Field("total", &OutcomeRegistry::Total),
                       jsonx::Field("available", &OutcomeRegistry::Available));
}

struct OutcomeUsage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t LLMMs = 0;  // the phases' durations summed
  friend bool operator==(const OutcomeUsage&, const OutcomeUsage&) = default;
};
constexpr auto JSONFields(jsonx::Tag<OutcomeUsage>) {
  return jsonx::Fields(jsonx::Field("prompt_tokens", &OutcomeUsage::PromptTokens),
                       jsonx::Field("completion_tokens", &OutcomeUsage::CompletionTokens),
                       jsonx::Field("llm_ms", &OutcomeUsage::LLMMs));
}

struct OutcomeExit {
  int64_t Code = 0;
  std::string Reason;
  friend bool operator==(const OutcomeExit&, const OutcomeExit&) = default;
};
constexpr auto JSONFields(jsonx::Tag<OutcomeExit>) {
  return jsonx::Fields(jsonx::Field("code", &OutcomeExit::Code),
                       jsonx::Field("reason", &OutcomeExit::Reason));
}

inline constexpr int64_t kOutcomeSchemaVersion = 1;

// The outcome of one run: what the command line prints with --json and the
// MCP server reads for its result status and warnings.
struct RunOutcome {
  int64_t SchemaVersion = kOutcomeSchemaVersion;
  std::string Status;  // "ok", "degraded" or "failed"
  std::string Track;
  std::optional<OutcomeFile> Report;
  std::optional<OutcomeFile> RunArtifact;
  std::vector<report::Phase> Phases;
  std::optional<OutcomeRegistry> Registry;
  std::optional<OutcomeUsage> Usage;
  OutcomeExit Exit;
  std::vector<std::string> Warnings;
  friend bool operator==(const RunOutcome&, const RunOutcome&) = default;
};
constexpr auto JSONFields(jsonx::Tag<RunOutcome>) {
  using jsonx::Field;
  using jsonx::kOmitEmpty;
  return jsonx::Fields(
      Field("schema_version", &RunOutcome::SchemaVersion), Field("status", &RunOutcome::Status),
      Field("track", &RunOutcome::Track, kOmitEmpty),
      Field("report", &RunOutcome::Report, kOmitEmpty),
      Field("run_artifact", &RunOutcome::RunArtifact, kOmitEmpty),
      Field("phases", &RunOutcome::Phases, kOmitEmpty),
      Field("registry", &RunOutcome::Registry, kOmitEmpty),
      Field("usage", &RunOutcome::Usage, kOmitEmpty), Field("exit", &RunOutcome::Exit),
      Field("warnings", &RunOutcome::Warnings, kOmitEmpty));
}

// The usage of a list of phases: token sums and the summed durations; absent
// for an empty list.
std::optional<OutcomeUsage> UsageOf(const std::vector<Phase>& phases);

// The lines of a text split at every line feed; with more than three, the
// first three followed by "\n… (+N more lines)". Texts of up to three lines
// come back unchanged.
std::string compactWarn(std::string_view text);

// a + "; " + b when both are non-empty, else whichever is non-empty.
std::string joinWarn(std::string_view a, std::string_view b);

// text with everything from "finish_reason=" to its end replaced by the
// pointer to the raw dumps.
std::string scrubFinishReason(std::string_view text);

// text with every http:// or https:// link (up to white space, a quote or an
// angle bracket) replaced by "[url]".
std::string sanitizeNote(std::string_view text);

}  // namespace orvinta::report

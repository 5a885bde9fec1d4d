#pragma once

// The machine-readable outcome of a run and the records it carries: one
// Phase per model phase (the run artifact's record). Field order is the JSON
// key order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jsonx/fields.h"
#include "runart/runart.h"

namespace orvinta::report {

// The records of the model phases and of the executed analysis operations,
// shared with the run artifact.
using Phase = runart::Phase;
using Operation = runart::Operation;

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

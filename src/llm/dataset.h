#pragma once

// The dataset block that opens the user message of every model phase but the
// extraction of free text, and the size estimates behind the context-risk
// warnings.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "parser/table.h"
#include "profile/profile.h"
#include "semantics/semantics.h"

namespace orvinta::llm {

// One dataset as the model phases see it. Built by the run pipeline; never
// serialised itself.
struct DatasetRef {
  std::string Name{};  // "table" for a parsed table, the extracted name otherwise
  std::string Description{};
  profile::Profile Profile{};
  parser::Table Table{};  // all rows are sent
  // Set when a data contract applies, else empty.
  std::vector<semantics::ColumnSemantics> Semantics{};
  std::string ObservationUnit{};  // what one row represents; may be empty
  std::string Grain{};            // declared row grain ("day", "month", ...); may be empty
};

// Appends the dataset block of every dataset, in order, to out: per dataset
// the header "Dataset i of N — \"name\"" (with " (description)"), its
// profile, its semantics and grain when given, and all of its non-empty rows
// as JSON, the datasets separated by a blank line. Errors (a value JSON
// cannot hold): "dataset %q: marshal profile: %w", "... marshal semantics:
// %w", "... marshal data: %w"; what was written before stays in out.
base::Expected<void> AppendDatasets(std::string& out, std::span<const DatasetRef> datasets);

// The bytes of every dataset's profile JSON plus its data JSON as the phases
// send them (headers and semantics not counted). Errors as AppendDatasets.
base::Expected<int64_t> PromptDataSize(std::span<const DatasetRef> datasets);

// The token estimate of a size in bytes: the size divided by 3, rounded up;
// 0 for a negative size.
int64_t EstimateTokens(int64_t bytes) noexcept;

// The context window of a model's family. Found is false, and Tokens 0, when
// no family matches the lower-cased name: a family key matches where it
// starts the name or follows a "/", and ends the name or is followed by a
// byte that is not a lower-case ASCII letter or a digit; longer keys first.
struct ContextWindow {
  int64_t Tokens = 0;
  bool Found = false;
  friend bool operator==(const ContextWindow&, const ContextWindow&) = default;
};
ContextWindow ContextLimit(std::string_view model);

// The token estimate of bytes together with the model's context window.
struct ContextFitResult {
  int64_t Tokens = 0;  // EstimateTokens(bytes)
  int64_t Window = 0;  // as ContextLimit
  bool Found = false;
  friend bool operator==(const ContextFitResult&, const ContextFitResult&) = default;
};
ContextFitResult ContextFit(std::string_view model, int64_t bytes);

// The longest prefix of at most n bytes that does not end inside a UTF-8
// sequence (nor in an invalid byte): the text whole when n is at least its
// length.
std::string_view TrimUTF8(std::string_view text, size_t n) noexcept;

}  // namespace orvinta::llm

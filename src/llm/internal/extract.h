#pragma once

// Package-internal parts of the extraction phase: the reply records, the
// messages, the reply check and the grounding of numbers and values in the
// source text. Shared by the phase, its tests and its fuzz target.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "jsonx/fields.h"
#include "jsonx/value.h"
#include "llm/client.h"
#include "llm/extract.h"
#include "parser/table.h"

namespace orvinta::llm::internal {

// ---- Limits ----

inline constexpr size_t kMaxExtractDatasets = 8;
inline constexpr size_t kMaxExtractQuotes = 5;
// Characters of a row source after its white space is collapsed.
inline constexpr size_t kMaxRowSourceRunes = 512;
inline constexpr size_t kMaxExtractDescriptionBytes = 240;
inline constexpr size_t kMaxExtractUnitBytes = 64;
// Bytes of one earlier error text sent back to the model.
inline constexpr size_t kMaxExtractPrevErrorBytes = 2048;
// Above this many distinct numbers in a dataset no row is judged foreign.
inline constexpr size_t kMaxForeignCheckValues = 64;

// ---- The reply ----

struct extractColumn {
  std::string Name{};
  std::string Type{};
  std::string Unit{};
};
constexpr auto JSONFields(jsonx::Tag<extractColumn>) {
  return jsonx::Fields(jsonx::Field("name", &extractColumn::Name),
                       jsonx::Field("type", &extractColumn::Type),
                       jsonx::Field("unit", &extractColumn::Unit));
}

struct extractRow {
  std::vector<jsonx::Value> Values{};
  std::string Source{};
  std::string Kind{};
};
constexpr auto JSONFields(jsonx::Tag<extractRow>) {
  return jsonx::Fields(jsonx::Field("values", &extractRow::Values),
                       jsonx::Field("source", &extractRow::Source),
                       jsonx::Field("kind", &extractRow::Kind));
}

struct extractDataset {
  std::string Name{};
  std::string Description{};
  std::vector<std::string> Quotes{};
  std::string EntityColumn{};
  std::string PeriodColumn{};
  std::vector<extractColumn> Columns{};
  std::vector<extractRow> Rows{};
};
constexpr auto JSONFields(jsonx::Tag<extractDataset>) {
  return jsonx::Fields(jsonx::Field("name", &extractDataset::Name),
                       jsonx::Field("description", &extractDataset::Description),
                       jsonx::Field("quotes", &extractDataset::Quotes),
                       jsonx::Field("entity_column", &extractDataset::EntityColumn),
                       jsonx::Field("period_column", &extractDataset::PeriodColumn),
                       jsonx::Field("columns", &extractDataset::Columns),
                       jsonx::Field("rows", &extractDataset::Rows));
}

struct extractResponse {
  std::vector<extractDataset> Datasets{};
};
constexpr auto JSONFields(jsonx::Tag<extractResponse>) {
  return jsonx::Fields(jsonx::Field("datasets", &extractResponse::Datasets));
}

// ---- Messages and the reply check ----

// The system message of the phase.
std::string extractSystemPrompt();

// The system and the user message for text, the earlier error texts asked
// to be mended (each cut to kMaxExtractPrevErrorBytes). A blank text fails
// with ErrEmptyResponse.
base::Expected<std::vector<Message>> buildExtractMessages(std::string_view text,
                                                          std::span<const std::string> prevErrors);

// The datasets of a reply, in reply order, checked against the text it was
// extracted from. Any fault rejects the whole reply with the message that
// tells the model what to fix; a reply that is not strictly the expected
// JSON fails with the reader's message.
base::Expected<std::vector<ExtractedDataset>> parseExtractResponse(std::string_view reply,
                                                                   std::string_view text);

// ---- Text and tokens ----

// The text split at runs of Unicode white space and joined by single
// blanks. Texts, quotes and row sources are compared only in this form.
std::string normalizeSourceText(std::string_view text);

// The pieces of text between runs of Unicode white space, each trimmed at
// both ends of brackets, quotes, "<", ">", "%", ".", ",", ";", ":", "!" and
// "?" (a piece may become empty and stays). Views into text.
std::vector<std::string_view> sourceTokens(std::string_view text);

// The byte position of the first occurrence of needle in hay at or after
// from, or npos.
size_t findFragment(std::string_view hay, std::string_view needle, size_t from = 0) noexcept;

// Finds fragments in a normalised text without a scan of the whole text for
// each: a fragment of three or more blank-separated pieces has its second
// piece whole in the text, so only the places of that piece are tried.
// Views the text, which must outlive the finder.
class fragmentFinder {
 public:
  explicit fragmentFinder(std::string_view normalized);

  struct found {
    size_t start = std::string_view::npos;  // the first occurrence; npos: none
    bool unique = false;                    // no other occurrence after the first one ends
  };
  // Where the normalised fragment occurs. Occurrences are counted without
  // overlap, so a second one that overlaps the first does not count.
  found Find(std::string_view fragment) const;

 private:
  static constexpr size_t kNone = SIZE_MAX;
  std::string_view text_;
  std::vector<size_t> starts_;  // byte position of each piece
  std::vector<size_t> next_;    // the next piece with the same text
  std::unordered_map<std::string_view, size_t> first_;
};

// sourceTokens of the lower-cased text.
std::vector<std::string> lowerTokens(std::string_view text);

// True when seq equals a run of consecutive tokens of list, token by token,
// byte for byte (an empty seq always occurs).
template <class A, class B>
bool tokensOccur(std::span<const A> list, std::span<const B> seq) {
  if (seq.size() > list.size()) return false;
  for (size_t i = 0; i + seq.size() <= list.size(); ++i) {
    size_t k = 0;
    while (k < seq.size() && std::string_view(list[i + k]) == std::string_view(seq[k])) ++k;
    if (k == seq.size()) return true;
  }
  return false;
}

// The tokens of a large text with the positions of each distinct token, so
// that a sequence is found without a scan of the whole text. Views into the
// text, which must outlive the index.
class tokenIndex {
 public:
  explicit tokenIndex(std::string_view text);
  // As tokensOccur over the text's tokens.
  bool Contains(std::span<const std::string> seq) const;

 private:
  static constexpr size_t kNone = SIZE_MAX;
  std::vector<std::string_view> tokens_;
  std::vector<size_t> next_;  // the next position of the same token
  std::unordered_map<std::string_view, size_t> first_;
};

// ---- Numbers ----

// A written form of a number, perhaps followed by a blank and a scale word;
// ambiguous when its number part reads two ways (ambiguousNumberToken).
struct numberForm {
  std::string text;
  bool ambiguous = false;
  friend bool operator==(const numberForm&, const numberForm&) = default;
};

// True for 1 to 3 ASCII digits, one comma or full stop, exactly 3 ASCII
// digits and nothing else (1,234 and 12.345; not 1,2345, -1,234, 1.234,5).
bool ambiguousNumberToken(std::string_view text) noexcept;

// The written forms under which x may appear in a text, in the order they
// are tried: plain and decimal-comma forms, grouped thousands and forms with
// a scale word. None for a value that is not finite.
std::vector<numberForm> numberVariants(double x);

struct grounding {
  bool found = false;
  bool ambiguous = false;  // the first form found is ambiguous
  friend bool operator==(const grounding&, const grounding&) = default;
};

// Whether x is written in text under one of its forms, case-sensitively;
// the first form whose tokens occur decides.
grounding groundNumberInfo(std::string_view text, double x);

// The forms of one number with their tokens, computed once and tried
// against many texts.
class numberGrounder {
 public:
  explicit numberGrounder(double x);
  double Value() const noexcept { return x_; }
  grounding In(const tokenIndex& text) const;

 private:
  double x_;
  std::vector<numberForm> forms_;
  std::vector<std::vector<std::string>> seqs_;
};

// ---- Row provenance ----

// The kind agrees with the fragment's lower-cased tokens: "plan" with a plan
// marker and no correction marker, "correction" with a correction marker,
// any other kind with neither.
bool kindConsistentWithAnchor(std::string_view kind, std::span<const std::string> tokens);

// A date text as written, then formatted as YYYY-MM-DD, DD.MM.YYYY,
// D.M.YYYY, DD/MM/YYYY and YYYY/MM/DD, repeats dropped; a text that is not a
// date is its own only variant.
std::vector<std::string> dateValueVariants(std::string_view text);

// The lower-cased token sequences under which a non-number cell may appear
// in a fragment: a boolean's word, a text (in a "date" column, its date
// variants); none for nulls and numbers. Sequences without tokens dropped.
std::vector<std::vector<std::string>> valueTokenSeqs(parser::Type type, const parser::Cell& cell);

// Where a row's fragment lies in the normalised text and what it shows.
struct anchorInfo {
  size_t start = 0;  // byte position of the first occurrence
  size_t end = 0;    // exclusive
  bool unique = false;
  bool valuesIn = false;
  bool kindOK = false;
  bool overlap = false;
  bool foreign = false;
  bool conflicted = false;
  std::vector<std::string> tokens;  // lowerTokens of the fragment
};

// "datasets[i] (name)": how every message about a dataset begins.
std::string datasetWhere(size_t i, std::string_view name);

// The normalised source text with its token index and fragment finder.
struct sourceDoc {
  std::string_view text;
  const tokenIndex* index = nullptr;
  const fragmentFinder* fragments = nullptr;
};

struct rowProvenanceResult {
  std::vector<std::string> sources;
  std::vector<std::string> kinds;
  std::vector<bool> binding;
  bool ambiguous = false;
};

// Checks that every number of the dataset (index i, trimmed name) is in the
// document and every row source is a fragment of it holding its row's
// numbers, and judges each anchored row's binding. Rows are those of the
// reply, typed as table.
base::Expected<rowProvenanceResult> rowProvenance(size_t i, std::string_view name,
                                                  const sourceDoc& doc, const extractDataset& ds,
                                                  const parser::Table& table);

// Every anchor whose range [start, end) meets another's gets overlap set.
void markOverlaps(std::span<anchorInfo*> anchors);

}  // namespace orvinta::llm::internal

// The analysis-brief phase and the helpers every phase shares.

#include <string>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "jsonx/jsonx.h"
#include "llm/client.h"
#include "llm/internal/dataset.h"
#include "llm/internal/phases.h"
#include "llm/internal/prompts.h"

namespace orvinta::llm {

namespace internal {

// Trailing newlines are dropped first, so no empty last line appears. Lines that are blank after
// trimming are skipped; other lines are kept untrimmed. Example: "a\n\n b\n" gives "- a\n-  b\n".
void appendPrevErrors(std::string& out, const std::vector<std::string>& errors) {
  for (const std::string& e : errors) {
    std::string_view text = e;
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    while (true) {
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      if (!base::TrimSpace(line).empty()) {
        out += "- ";
        out += line;
        out += '\n';
      }
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
  }
}

// Trimming before the cut keeps leading white space out of the n-byte budget. Trimming after it
// removes white space the cut leaves at the end.
std::string trimCut(std::string_view text, size_t n) {
  return std::string(base::TrimSpace(truncateUTF8(base::TrimSpace(text), n)));
}

// Unlike trimCut, leading white space counts toward n here.
std::string cutTrim(std::string_view text, size_t n) {
  return std::string(base::TrimSpace(truncateUTF8(text, n)));
}

// Used for quality kinds, so " Missing " matches "missing".
std::string trimLower(std::string_view text) { return base::ToLowerText(base::TrimSpace(text)); }

namespace {

constexpr std::string_view kQualityKinds[] = {"missing",     "duplicates", "outliers",
                                              "consistency", "coverage",   "other"};

// An exact match against the six kinds, after trimLower.
bool knownQualityKind(std::string_view kind) {
  for (std::string_view k : kQualityKinds) {
    if (k == kind) return true;
  }
  return false;
}

// One list of questions: not empty, at most kMaxQuestions, no empty item.
base::Expected<void> checkQuestions(std::string_view key, std::vector<std::string>& list) {
  // The count is checked on the raw items, before trimming.
  if (list.empty()) {
    return base::Unexpected("\"questions\"." + std::string(key) +
                            " must list at least one question");
  }
  if (list.size() > kMaxQuestions) {
    return base::Unexpected("\"questions\"." + std::string(key) + " lists " +
                            std::to_string(list.size()) + " questions, max is " +
                            std::to_string(kMaxQuestions));
  }
  for (size_t i = 0; i < list.size(); ++i) {
    list[i] = trimCut(list[i], kBriefTextBytes);
    // Trimming first means an item of only white space fails too. Items are rewritten in place.
    if (list[i].empty()) {
      return base::Unexpected("\"questions\"." + std::string(key) + "[" + std::to_string(i) +
                              "] must be non-empty — drop the question instead of sending an "
                              "empty string");
    }
  }
  return {};
}

}  // namespace

base::Expected<std::vector<callMessage>> buildAnalysisBriefMessages(
    std::span<const DatasetRef> datasets, const std::vector<std::string>& prev) {
  // Fails before any text is built when there is no dataset.
  if (datasets.empty()) return base::Unexpected(ErrNoDatasets());
  std::string user = "\n";  // after the dataset block
  // With earlier errors, the prompt lists them as "- " lines and asks for the object again with
  // its shape. Otherwise it makes the first request.
  if (!prev.empty()) {
    user += kAnalysisBriefPrevHeader;
    appendPrevErrors(user, prev);
    user += kBriefObjectAgain;
    user += analysisBriefShape();
    user += '\n';
  } else {
    user += kAnalysisBriefAsk;
  }
  // Only the user message carries the datasets; the system message has none.
  return std::vector<callMessage>{
      {.Role = "system", .Datasets = {}, .Content = analysisBriefSystemPrompt()},
      {.Role = "user", .Datasets = datasets, .Content = std::move(user)}};
}

base::Expected<AnalysisBrief> parseAnalysisBrief(std::string_view json) {
  AnalysisBrief b;
  // Unmarshal fills b first. The checks below then trim fields in place and return on the first
  // failure, with a message that names the field by its key path.
  ORVINTA_RETURN_IF_ERROR(jsonx::Unmarshal(json, b));

  b.Domain.Guess = trimCut(b.Domain.Guess, kBriefTextBytes);
  if (b.Domain.Guess.empty()) {
    return base::Unexpected(std::string("\"domain\".guess must be a non-empty string"));
  }
  std::vector<std::string>& signs = b.Domain.Evidence;
  // The count is checked on the raw items, before trimming.
  if (signs.size() < kMinDomainSigns) {
    return base::Unexpected(
        std::string("\"domain\".evidence needs at least 2 independent signs — one sign is a "
                    "guess, not a version"));
  }
  if (signs.size() > kMaxDomainSigns) {
    return base::Unexpected(std::to_string(signs.size()) + " evidence items, max is " +
                            std::to_string(kMaxDomainSigns));
  }
  for (size_t i = 0; i < signs.size(); ++i) {
    signs[i] = trimCut(signs[i], kBriefTextBytes);
    if (signs[i].empty()) {
      return base::Unexpected("\"domain\".evidence[" + std::to_string(i) +
                              "] must be non-empty — an empty sign is not a sign");
    }
  }

  // Source and Process are trimmed and cut but may be left empty.
  b.Source = trimCut(b.Source, kBriefTextBytes);
  b.Process = trimCut(b.Process, kBriefTextBytes);

  ORVINTA_RETURN_IF_ERROR(checkQuestions("basic", b.Questions.Basic));
  ORVINTA_RETURN_IF_ERROR(checkQuestions("domain", b.Questions.Domain));
  ORVINTA_RETURN_IF_ERROR(checkQuestions("turning", b.Questions.Turning));

  // An absent optional list is not checked; a present empty list is accepted.
  if (b.Unknowable) {
    std::vector<std::string>& items = *b.Unknowable;
    if (items.size() > kMaxUnknowable) {
      return base::Unexpected(std::to_string(items.size()) + " unknowable items, max is " +
                              std::to_string(kMaxUnknowable));
    }
    for (size_t i = 0; i < items.size(); ++i) {
      items[i] = trimCut(items[i], kBriefTextBytes);
      if (items[i].empty()) {
        return base::Unexpected("unknowable[" + std::to_string(i) +
                                "] must be non-empty — drop the item instead of sending an empty "
                                "string");
      }
    }
  }

  if (b.Quality) {
    std::vector<QualityFinding>& findings = *b.Quality;
    if (findings.size() > kMaxQualityFindings) {
      return base::Unexpected(std::to_string(findings.size()) + " quality findings, max is " +
                              std::to_string(kMaxQualityFindings));
    }
    for (size_t i = 0; i < findings.size(); ++i) {
      QualityFinding& f = findings[i];
      f.Finding = trimCut(f.Finding, kBriefTextBytes);
      // The kind is lowered before checking, and the stored value stays lowered.
      f.Kind = trimLower(f.Kind);
      if (f.Finding.empty()) {
        return base::Unexpected("quality[" + std::to_string(i) + "].finding must be non-empty");
      }
      if (!knownQualityKind(f.Kind)) {
        return base::Unexpected("quality[" + std::to_string(i) + "]: kind " + base::Quote(f.Kind) +
                                " must be missing, duplicates, outliers, consistency, coverage "
                                "or other");
      }
    }
  }
  return b;
}

}  // namespace internal

base::Expected<::orvinta::llm::AnalysisBrief> Client::AnalysisBrief(
    const base::Context& ctx, std::span<const DatasetRef> datasets,
    const std::vector<std::string>& prevErrors) const {
  auto messages = internal::buildAnalysisBriefMessages(datasets, prevErrors);
  if (!messages) return base::Unexpected(base::WithPrefix("llm: ", messages.error()));
  std::optional<llm::AnalysisBrief> out;
  ORVINTA_RETURN_IF_ERROR(
      callJSON(ctx, std::move(*messages), [&out](std::string_view json) -> base::Expected<void> {
        // The callback returns the parse error to callJSON, and out is set only when parsing
        // succeeds.
        ORVINTA_ASSIGN_OR_RETURN(out, internal::parseAnalysisBrief(json));
        return {};
      }));
  return std::move(*out);
}

}  // namespace orvinta::llm

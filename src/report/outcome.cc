#include "report/outcome.h"

#include <string_view>

#include "base/regex.h"

namespace orvinta::report {

namespace {

constexpr std::string_view kRawDiagnosisOmitted =
    "[raw output diagnosis omitted \u2014 see the .raw.txt dumps]";
constexpr std::string_view kURLPlaceholder = "[url]";
// Lines that compactWarn keeps.
constexpr size_t kCompactLines = 3;

// Compiled once, on first use, and shared read-only afterwards.
const base::Regex& finishReasonTail() {
  static const base::Regex re(R"((?s)finish_reason=.*)");
  return re;
}
const base::Regex& webLinkPattern() {
  static const base::Regex re(R"(https?://[^\s"'<>]*)");
  return re;
}

}  // namespace

std::optional<OutcomeUsage> UsageOf(const std::vector<Phase>& phases) {
  if (phases.empty()) return std::nullopt;
  OutcomeUsage u;
  for (const Phase& p : phases) {
    u.PromptTokens += p.PromptTokens;
    u.CompletionTokens += p.CompletionTokens;
    u.LLMMs += p.DurationMs;
  }
  return u;
}

std::string compactWarn(std::string_view text) {
  size_t pieces = 1;
  size_t cut = std::string_view::npos;  // the line feed that ends the kept lines
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    if (pieces == kCompactLines) cut = i;
    ++pieces;
  }
  if (pieces <= kCompactLines) return std::string(text);
  std::string out(text.substr(0, cut));
  out += "\n\u2026 (+";
  out += std::to_string(pieces - kCompactLines);
  out += " more lines)";
  return out;
}

std::string joinWarn(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out;
  out.reserve(a.size() + 2 + b.size());
  out.append(a);
  out.append("; ");
  out.append(b);
  return out;
}

std::string scrubFinishReason(std::string_view text) {
  return finishReasonTail().ReplaceAllFunc(
      text, [](std::string_view, const base::Match&) { return kRawDiagnosisOmitted; });
}

std::string sanitizeNote(std::string_view text) {
  return webLinkPattern().ReplaceAllFunc(
      text, [](std::string_view, const base::Match&) { return kURLPlaceholder; });
}

}  // namespace orvinta::report

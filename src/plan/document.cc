// The readers of the page and brief plans and the text of a violation list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/utf8.h"
#include "jsonx/jsonx.h"
#include "plan/plan.h"

namespace orvinta::plan {
namespace {

// What DetectBrief reads of a document: the marker alone.
struct briefMarker {
  std::optional<int64_t> BriefVersion;
};
constexpr auto JSONFields(jsonx::Tag<briefMarker>) {
  return jsonx::Fields(jsonx::Field("brief_version", &briefMarker::BriefVersion));
}

// True when the document is well-formed JSON holding exactly one value.
bool singleValue(std::string_view document) {
  jsonx::Tokenizer tz(document);
  bool rooted = false;
  for (;;) {
    bool topLevel = tz.Depth() == 0;
    auto t = tz.Next();
    if (!t) return false;
    if (t->kind == jsonx::TokenKind::kEnd) return rooted;
    if (topLevel) {
      if (rooted) return false;
      rooted = true;
    }
  }
}

void appendViolation(std::string& out, const Violation& v, std::string_view between) {
  out += v.Rule;
  if (!v.Path.empty()) {
    out += between;
    out += v.Path;
  }
  out += ": ";
  out += v.Msg;
}

}  // namespace

std::string ValidationErrors::Error() const {
  if (Violations.empty()) return "plan: no violations";
  std::string out = "plan: ";
  if (Violations.size() == 1) {
    appendViolation(out, Violations.front(), ": ");
    return out;
  }
  out += "multiple violations:";
  for (const Violation& v : Violations) {
    out += "\n  - ";
    appendViolation(out, v, " ");
  }
  return out;
}

base::Error ValidationErrors::AsError() const {
  return base::Error::WithPayload<ValidationErrors>(Error(), *this);
}

base::Expected<void> ValidationErrors::Result() const {
  if (Violations.empty()) return {};
  return base::Unexpected(AsError());
}

std::optional<ValidationErrors> AsValidationErrors(const base::Error& err) {
  if (const ValidationErrors* v = err.As<ValidationErrors>()) return *v;
  return std::nullopt;
}

bool DetectBrief(std::string_view document) {
  if (!singleValue(document)) return false;
  briefMarker marker;
  if (!jsonx::UnmarshalLenient(document, marker)) return false;
  return marker.BriefVersion.has_value();
}

base::Expected<Brief> ParseBrief(std::string_view document) {
  Brief brief;
  if (auto ok = jsonx::Unmarshal(document, brief); !ok) {
    return base::Unexpected(base::WithPrefix("plan: ", ok.error()));
  }
  return brief;
}

base::Expected<Page> ParsePage(std::string_view document) {
  Page page;
  if (auto ok = jsonx::Unmarshal(document, page); !ok) {
    return base::Unexpected(base::WithPrefix("plan: ", ok.error()));
  }
  if (page.Sections.empty()) {
    return base::Unexpected("plan: \"sections\" must be a non-empty array");
  }
  for (size_t i = 0; i < page.Sections.size(); ++i) {
    const Section& s = page.Sections[i];
    if (s.Chart) {
      if (!s.Chart->Spec) {
        return base::Unexpected("plan: sections[" + std::to_string(i) +
                                "].chart.spec must be an object");
      }
      continue;
    }
    if (!base::TrimSpace(s.Text).empty() || !s.Statements.empty()) continue;
    return base::Unexpected("plan: sections[" + std::to_string(i) +
                            "] must have either a chart or text/statements");
  }
  return page;
}

}  // namespace orvinta::plan

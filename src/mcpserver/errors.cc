#include "mcpserver/errors.h"

#include <array>

namespace orvinta::mcpserver {

std::string_view CodeName(Code code) noexcept {
  static constexpr std::array<std::string_view, 15> kNames = {
      "invalid_params",
      "unsupported_format",
      "forbidden",
      "source_not_found",
      "source_fetch_failed",
      "source_too_large",
      "cancelled",
      "parse_failed",
      "llm_auth",
      "llm_config",
      "llm_timeout",
      "llm_failed",
      "artifact_write_failed",
      "internal",
      "html_inline_too_large",
  };
  auto i = static_cast<size_t>(code);
  return i < kNames.size() ? kNames[i] : std::string_view("internal");
}

std::string Error::Text() const {
  std::string text(CodeName(Code));
  text.append(": ");
  text.append(Message);
  if (Cause) {
    text.append(": ");
    text.append(Cause->Message());
  }
  return text;
}

Error::operator base::Error() const {
  std::vector<base::Error> causes;
  if (Cause) causes.push_back(*Cause);
  return base::Error::WithPayload(Text(), *this, std::move(causes));
}

}  // namespace orvinta::mcpserver

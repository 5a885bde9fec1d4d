// The reading of a chat-completions reply: the envelope of a 2xx body, the
// cut of the first JSON object out of its text, the diagnostic shown when
// that fails, and the UTF-8-safe cutters. None may crash, hang or leak; a cut
// object is a "{"..."}" slice of the text, and a cut text never exceeds its
// bound nor ends inside a character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "llm/dataset.h"
#include "llm/internal/client.h"
#include "llm/internal/dataset.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkText(std::string_view text) {
  auto object = orvinta::llm::internal::extractJSON(text);
  if (object) {
    check(!object->empty() && object->front() == '{' && object->back() == '}');
    check(object->data() >= text.data() &&
          object->data() + object->size() <= text.data() + text.size());
    // A cut object is its own first object.
    auto again = orvinta::llm::internal::extractJSON(*object);
    check(again && *again == *object);
  }
  std::string diag = orvinta::llm::internal::rawOutputDiag("stop", text);
  check(orvinta::base::ValidUTF8(diag));

  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, text.size() / 2, text.size()}) {
    std::string_view trimmed = orvinta::llm::TrimUTF8(text, n);
    check(trimmed.size() <= n || trimmed.size() == text.size());
    check(text.starts_with(trimmed));
    if (trimmed.size() < text.size() && !trimmed.empty()) {
      auto last = orvinta::base::DecodeLastRune(trimmed, trimmed.size());
      check(!(last.rune == orvinta::base::kReplacementChar && last.size == 1));
    }
    std::string cut = orvinta::llm::internal::truncateUTF8(text, n);
    check(n >= text.size() ? cut == text : cut.size() <= n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto reply = orvinta::llm::internal::decodeChatResponse(input);
  if (reply) checkText(reply->Text);
  checkText(input);
  return 0;
}

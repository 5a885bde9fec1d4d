// The run-artifact reader on arbitrary bytes: it may refuse anything but
// must not crash or hang, and an artifact it accepts must be written and
// read again to the very same bytes. The writer's bytes are those of the
// sequential reference writer whatever the thread count and wherever the
// rows are cut into chunks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/parallel.h"
#include "runart/runart.h"

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}

// The encoding with rows cut every few cells on threads threads, or the
// error's text.
std::string chunked(const orvinta::runart::Artifact& a, size_t threads, size_t cells) {
  orvinta::base::ScopedThreadCount scoped(threads);
  std::string text;
  auto ok = orvinta::runart::internal::EncodeChunked(
      a,
      [&text](std::string_view chunk) -> orvinta::base::Expected<void> {
        text.append(chunk);
        return {};
      },
      64, cells);
  return ok ? text : "error: " + ok.error().Message();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto a = orvinta::runart::Load(input);
  if (!a) return 0;
  auto reference = orvinta::runart::internal::MarshalReference(*a);
  const std::string want = reference ? *reference : "error: " + reference.error().Message();
  auto text = orvinta::runart::Marshal(*a);
  require((text ? *text : "error: " + text.error().Message()) == want);
  require(chunked(*a, 1, 3) == want);
  require(chunked(*a, 4, 3) == want);
  if (!text) return 0;  // a number literal the writer refuses
  auto back = orvinta::runart::Load(*text);
  require(back.has_value());
  auto again = orvinta::runart::Marshal(*back);
  require(again.has_value() && *again == *text);
  return 0;
}

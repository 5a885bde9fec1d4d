// The run-artifact reader on arbitrary bytes: it may refuse anything but
// must not crash or hang, and an artifact it accepts must be written and
// read again to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runart/runart.h"

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto a = orvinta::runart::Load(input);
  if (!a) return 0;
  auto text = orvinta::runart::Marshal(*a);
  if (!text) return 0;  // a number literal the writer refuses
  auto back = orvinta::runart::Load(*text);
  require(back.has_value());
  auto again = orvinta::runart::Marshal(*back);
  require(again.has_value() && *again == *text);
  return 0;
}

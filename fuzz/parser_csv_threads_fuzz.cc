// The CSV reader on four threads: a body cut into chunks (of a size taken
// from the first input byte, so that short inputs are cut too) must give the
// table, or the error, of the whole body read on one thread.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/parallel.h"
#include "parser/csv_reader.h"
#include "parser/internal/csv.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  auto heap =
      orvinta::base::ShareString(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  orvinta::base::Expected<orvinta::parser::Table> one = [&] {
    orvinta::base::ScopedThreadCount threads(1);
    return orvinta::parser::parseCSV(heap);
  }();
  orvinta::base::ScopedThreadCount threads(4);
  auto four = orvinta::parser::internal::parseCSVChunked(heap, chunk);
  require(one.has_value() == four.has_value());
  if (!one) {
    require(one.error().Message() == four.error().Message());
    return 0;
  }
  require(*one == *four);
  return 0;
}

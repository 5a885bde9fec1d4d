// Code pages and format detection: no input may crash; every decoding by a
// code page, and DecodeLegacy of anything, must be valid UTF-8; a confident
// guess needs at least four high bytes; detection names a format or fails
// with one of its two messages. The first byte picks a file name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "parser/parser.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kNames[] = {
    "",      "data",   "x.CSV", "x.tsv",      "report.md", "a.b/c",       "t.toml", "y.YML",
    "n.txt", "j.json", "d.dat", "q.markdown", "w.yaml",    "dir.x\\file", "e.",     ".csv"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view name = kNames[data[0] % std::size(kNames)];
  std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  bool valid = orvinta::base::ValidUTF8(content);

  auto guess = orvinta::parser::DetectLegacy(content);
  require(orvinta::parser::ValidEncoding(guess.Name));
  if (valid) require(guess.Name == "utf-8" && guess.Confident);
  if (guess.Confident && !valid) {
    size_t high = 0;
    for (unsigned char b : content) high += b >= 0x80;
    require(high >= 4);
  }
  for (std::string_view e : orvinta::parser::Encodings()) {
    auto d = orvinta::parser::DecodeWith(e, std::string(content));
    require(d.has_value());
    if (e == "utf-8" || valid) {
      require(*d == content);
    } else {
      require(orvinta::base::ValidUTF8(*d));
    }
  }
  require(orvinta::base::ValidUTF8(orvinta::parser::DecodeLegacy(std::string(content))));

  auto f = orvinta::parser::Detect(name, content);
  if (!f) {
    const std::string& m = f.error().Message();
    require(m == "parser: detect: parser: input is empty" ||
            m == "parser: detect: cannot determine input format");
  }
  return 0;
}

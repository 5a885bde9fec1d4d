// Every table reader through Parse: no input may crash, hang or exhaust
// memory, and every table that comes back must keep the model's invariants.
// The JSON reader's typed columns must equal its plain reference.
// The first byte picks the format ('c', 'j', 'm', 't', 'y', else by its
// value); the rest is the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/utf8.h"
#include "parser/json_reader.h"
#include "parser/parse.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

std::string_view formatOf(uint8_t b) {
  switch (b) {
    case 'c':
      return "csv";
    case 'j':
      return "json";
    case 'm':
      return "md";
    case 't':
      return "toml";
    case 'y':
      return "yaml";
    default:
      break;
  }
  static constexpr std::string_view kFormats[] = {"csv", "json", "md", "toml", "yaml", "text"};
  return kFormats[b % 6];
}

void checkTable(const orvinta::parser::Table& t) {
  using orvinta::parser::CellKind;
  using orvinta::parser::Type;
  std::unordered_set<std::string_view> names;
  for (const auto& c : t.Columns()) {
    require(!orvinta::base::TrimSpace(c.Name).empty());
    require(names.insert(c.Name).second);
  }
  for (size_t r = 0; r < t.RowCount(); ++r) {
    for (size_t c = 0; c < t.ColumnCount(); ++c) {
      orvinta::parser::Cell cell = t.At(r, c);
      if (cell.IsNull()) continue;
      switch (t.Columns()[c].Type) {
        case Type::kNumber:
          require(cell.IsNumber());
          break;
        case Type::kBoolean:
          require(cell.IsBool());
          break;
        case Type::kString:
        case Type::kDate:
          require(cell.IsText());
          (void)orvinta::base::RuneCount(cell.Text());  // the view must be readable
          break;
      }
    }
  }
  for (const auto& d : t.Inference()) {
    require(d.Samples.size() <= 5);
    require(d.Recognized + d.Unresolved == d.Total);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view format = formatOf(data[0]);
  if (format == "json") {
    auto plain = orvinta::parser::parseJSONPlain(input);
    auto fast = orvinta::parser::parseJSON(input);
    require(plain.has_value() == fast.has_value());
    if (fast) require(*fast == *plain);
    if (!fast) require(fast.error().Message() == plain.error().Message());
  }
  auto t = orvinta::parser::Parse(std::move(input), format);
  if (t) checkTable(*t);
  return 0;
}

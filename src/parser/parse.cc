#include "parser/parse.h"

#include <utility>

#include "base/text.h"
#include "parser/csv_reader.h"
#include "parser/json_reader.h"
#include "parser/md_reader.h"
#include "parser/toml_reader.h"
#include "parser/yaml_reader.h"

namespace orvinta::parser {

base::Expected<Table> Parse(std::string input, std::string_view format) {
  if (format == "csv") return parseCSV(std::move(input));
  if (format == "json") return parseJSON(std::move(input));
  if (format == "md") return parseMD(std::move(input));
  if (format == "toml") return parseTOML(input);
  if (format == "yaml") return parseYAML(input);
  if (format == "text") {
    return base::Unexpected(
        "parser: text input is not parsed into a table — it goes to the LLM extraction phase "
        "(--format text)");
  }
  return base::Unexpected("parser: unknown format " + base::Quote(format));
}

base::Expected<Table> Parse(TextHeap input, std::string_view format) {
  if (format == "csv") return parseCSV(std::move(input));
  if (format == "json") return parseJSON(std::move(input));
  if (format == "md") return parseMD(std::move(input));
  if (format == "toml") return parseTOML(*input);
  if (format == "yaml") return parseYAML(*input);
  return Parse(std::string(), format);
}

}  // namespace orvinta::parser

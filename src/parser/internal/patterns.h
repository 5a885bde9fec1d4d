#pragma once

// The package's compiled patterns, built once on first use and shared
// read-only by every reader afterwards.

#include "base/regex.h"

namespace orvinta::parser {

struct Patterns {
  // A YAML key line: optional "- " list marker, a key, a colon before blank or end.
  base::Regex yamlKeyLine{R"(^(-\s+)?[\w."'-]+\s*:(\s|$))"};
  // A TOML array-of-tables header such as "[[rows]]".
  base::Regex tomlArrayHeader{R"(^\[\[[A-Za-z0-9_.-]+\]\]$)"};
  // A log line with a level prefix.
  base::Regex logLine{R"(^(ERROR|WARN|WARNING|INFO|DEBUG|FATAL|TRACE|NOTICE|CRIT): )"};
  // The hint patterns of text cells.
  base::Regex decimalComma{R"(^[+-]?\d+([ ]\d{3})*,\d+$)"};
  base::Regex commaGrouped{R"(^[+-]?\d{1,3}(,\d{3})+$)"};
  base::Regex spaceGrouped{R"(^[+-]?\d{1,3}( \d{3})+(\.\d+)?$)"};
  base::Regex currency{R"((?i)^[+-]?\d+([.,]\d+)?\s*(€|\$|₽|руб\.?|eur|usd|rub)$)"};
  base::Regex slashDate{R"(^\d{1,2}/\d{1,2}/\d{4}$)"};
  base::Regex dotDate{R"(^\d{1,2}\.\d{1,2}\.\d{4}$)"};
  base::Regex percent{R"(^[+-]?\d+([.,]\d+)?\s*%$)"};
  // The shape of a plain date; isISODate checks the calendar as well.
  base::Regex isoDate{R"(^\d{4}-\d{2}-\d{2}$)"};
  // One cell of a Markdown separator row.
  base::Regex mdSeparator{R"(^:?-+:?$)"};
  // A plain YAML integer scalar.
  base::Regex yamlInteger{R"(^[+-]?[0-9][0-9_]*$)"};
};

// The one instance, built on the first call (thread-safe).
const Patterns& patterns();

}  // namespace orvinta::parser

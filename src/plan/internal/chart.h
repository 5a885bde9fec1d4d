#pragma once

// The compiled chart schema inside package plan, for chart validation, the
// tests and the benchmarks.

#include <string_view>

#include "base/error.h"
#include "plan/schema.h"

namespace orvinta::plan::internal {

// The identifier under which the Vega-Lite v6 schema is added and compiled.
inline constexpr std::string_view kVegaLiteSchemaID =
    "https://vega.github.io/schema/vega-lite/v6.json";

// Compiles the embedded Vega-Lite schema afresh. Errors: "plan: the
// Vega-Lite schema bytes are not valid JSON: <cause>", "plan: loading VL
// schema: <cause>", or the compiler's own error unchanged.
base::Expected<CompiledSchema> compileSchema();

// The schema of the process, compiled on the first call (concurrent first
// callers wait for that one compilation); the outcome, compiled or failed,
// stays for the life of the process.
const base::Expected<CompiledSchema>& compiledSchema();

}  // namespace orvinta::plan::internal

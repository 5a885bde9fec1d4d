#pragma once

// A JSON Schema validator for the draft-07 keywords that the Vega-Lite schema
// uses: "$ref" (into the same document), "type" (a name or a list of names),
// "anyOf", "properties", "additionalProperties", "required", "enum",
// "const", "items" (one schema for every element), "minItems", "maxItems",
// "minProperties", "minLength", "maxLength", "minimum" and "maximum", and the
// boolean schemas. "format" and the other annotations are not asserted, as
// draft-07 allows. A schema that uses any other assertion keyword of
// draft-07 ("oneOf", "pattern", ...) or a reference outside its own resource
// fails to compile, so nothing is ever silently left unchecked.
//
//   plan::SchemaCompiler c;
//   ORVINTA_RETURN_IF_ERROR(c.AddResource(kId, document));
//   ORVINTA_ASSIGN_OR_RETURN(plan::CompiledSchema s, c.Compile(kId));
//   if (plan::SchemaVerdict v = s.Validate(value); !v.Ok()) use(v.Text("spec"));
//
// Failures are meant for an author who fixes them: a verdict names at most
// kMaxSchemaFaults faults, each at the most specific place found. Where a
// value matches none of the alternatives of an "anyOf", the alternative that
// got furthest is reported (the deepest fault, then the fewest faults, then
// the first alternative), and alternatives that each refuse only the value
// itself are merged ("mark: "bogus" is not one of "arc", "area", ...").
// Verdicts depend only on the schema and the value, never on timing or
// addresses.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jsonx/value.h"

namespace orvinta::plan {

// Faults a verdict names; the rest are counted.
inline constexpr size_t kMaxSchemaFaults = 3;
// Levels of nesting (members and elements on the way down from the root)
// beyond which a value is refused; validation recurses along them.
inline constexpr size_t kMaxSchemaValueDepth = 64;
// Allowed values a fault lists before it counts the rest.
inline constexpr size_t kMaxListedValues = 24;
// Characters of a value shown in a fault before it is cut.
inline constexpr size_t kMaxShownValueRunes = 48;

// One fault of a value: where (members joined by ".", elements as "[i]",
// empty for the root) and what.
struct SchemaFault {
  std::string Path;
  std::string Message;
};

// The outcome of one validation.
struct SchemaVerdict {
  std::vector<SchemaFault> Faults;  // empty when the value is valid
  size_t More = 0;                  // further faults not listed

  bool Ok() const noexcept { return Faults.empty(); }
  // The faults as one line: "<path>: <message>" joined by "; ", with
  // rootName for the root (and before a path that begins with an element),
  // then "; and %d more" when faults were left out.
  std::string Text(std::string_view rootName) const;
};

namespace internal {
struct CompiledSchemaData;
}  // namespace internal

// A compiled schema: immutable, cheap to copy, safe to use from any number of
// threads at once.
class CompiledSchema {
 public:
  // The verdict on v. Never fails: a value nested deeper than
  // kMaxSchemaValueDepth is a fault like any other.
  SchemaVerdict Validate(const jsonx::Value& v) const;
  // Validate(v).Ok(), without building any fault.
  bool Valid(const jsonx::Value& v) const;

 private:
  friend class SchemaCompiler;
  explicit CompiledSchema(std::shared_ptr<const internal::CompiledSchemaData> d)
      : d_(std::move(d)) {}
  std::shared_ptr<const internal::CompiledSchemaData> d_;
};

// Compiles schemas from documents added under identifiers. Compiling reads
// nothing but the added documents.
class SchemaCompiler {
 public:
  // Adds document under id (an absolute identifier without fragment).
  // Fails when id is empty, carries a fragment or is taken, or when the
  // document is neither an object nor a boolean.
  base::Expected<void> AddResource(std::string_view id, jsonx::Value document);

  // Compiles the schema at ref: a resource identifier, optionally followed
  // by a fragment that is a JSON pointer into it ("<id>#/definitions/X").
  // Errors name the resource and the schema location of the fault:
  // "plan: compiling schema %q: <what> at #<pointer>".
  base::Expected<CompiledSchema> Compile(std::string_view ref) const;

 private:
  std::map<std::string, jsonx::Value, std::less<>> resources_;
};

}  // namespace orvinta::plan

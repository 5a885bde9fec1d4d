#pragma once

// An independent draft-07 validator for the tests: valijson over the
// project's JSON tree. It judges the same documents as plan::CompiledSchema,
// so that the two verdicts can be compared value by value.

#include <memory>
#include <optional>
#include <string>

#include "jsonx/value.h"

namespace orvinta::plan::testing {

class ReferenceSchema {
 public:
  // Compiles document (its root schema) with valijson. String-valued
  // "format" keywords are dropped first: draft-07 makes them annotations,
  // and valijson 1.0 throws where one meets a value that is not a string.
  static std::optional<ReferenceSchema> Compile(const jsonx::Value& document, std::string* error);

  // True or false; nothing when valijson threw.
  std::optional<bool> Valid(const jsonx::Value& v) const;

  ~ReferenceSchema();
  ReferenceSchema(ReferenceSchema&&) noexcept;

 private:
  struct Impl;
  explicit ReferenceSchema(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvinta::plan::testing

#pragma once

// Sample chart specs and single-point mutations of JSON trees, shared by the
// schema and chart tests.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "jsonx/value.h"

namespace orvinta::plan::testing {

struct NamedSpec {
  std::string_view name;
  std::string_view spec;  // without "data"
};

// Specs that the Vega-Lite schema accepts: the common marks and encodings,
// and a few forms that only the chart rules refuse.
std::span<const NamedSpec> SchemaValidSpecs();

// spec (an object's text) with "data":{"values":[]} as its first member.
std::string WithEmptyData(std::string_view spec);

// Nodes of v in pre-order, the root being node 0.
size_t CountNodes(const jsonx::Value& v);
// v with node at replaced by with.
jsonx::Value Replace(const jsonx::Value& v, size_t at, const jsonx::Value& with);
// v without node at (a member or an element); the root cannot be dropped.
jsonx::Value Drop(const jsonx::Value& v, size_t at);
// v with the key of node at (a member) followed by "_"; elements stay.
jsonx::Value Rename(const jsonx::Value& v, size_t at);

}  // namespace orvinta::plan::testing

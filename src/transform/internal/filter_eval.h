#pragma once

// Filter matching as the filter stage runs it: the tree is compiled once per
// table (columns resolved, constants converted, date constants read), then
// evaluated per row without allocation.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "parser/table.h"
#include "transform/internal/dates.h"
#include "transform/internal/kernels.h"
#include "transform/transform.h"

namespace orvinta::transform::internal {

enum class FilterOp : uint8_t {
  kEq,
  kNe,
  kIn,
  kNotIn,
  kLt,
  kLe,
  kGt,
  kGe,
  kBetween,
  kIsNull,
  kNotNull,
  kUnknown,
};
FilterOp filterOp(std::string_view op) noexcept;

// A filter constant reduced to what matching needs. A text views the
// filter's value tree.
struct Scalar {
  enum class Kind : uint8_t { kOther, kNumber, kText, kBool };
  Kind kind = Kind::kOther;
  bool b = false;
  bool isDate = false;
  double num = 0;
  std::string_view text;
  Instant at;
};
Scalar toScalar(const jsonx::Value& v);

// One leaf with its constants: the scalar for eq/ne/lt/le/gt/ge, the items of
// in/not_in, lo and hi of between.
struct Leaf {
  FilterOp op = FilterOp::kUnknown;
  int col = -1;               // -1: no such column, the leaf is false
  bool shaped = false;        // the value has the shape the op needs
  std::vector<Scalar> items;  // one for scalar ops, the list for in/not_in, two for between
};
Leaf makeLeaf(const Filter& f, const parser::Table& t);
bool leafMatches(const Leaf& l, const parser::Cell& c);

class CompiledFilter {
 public:
  CompiledFilter() = default;
  // f must outlive the compiled form; t is only read here.
  CompiledFilter(const Filter& f, const parser::Table& t);
  bool Match(size_t row) const { return fast_ ? matchNumber(row) : eval(0, row); }

 private:
  enum class Kind : uint8_t { kAll, kAny, kNot, kLeaf, kFalse };
  struct Node {
    Kind kind = Kind::kFalse;
    uint32_t first = 0;  // children: kids_[first, first + count); leaf: leaves_[first]
    uint32_t count = 0;
  };
  // A tree that is one comparison of a number column with numbers is
  // evaluated directly on the column's values.
  bool matchNumber(size_t row) const {
    double v = fastNums_[row];
    if (isNullNumber(v)) return false;
    switch (fastOp_) {
      case FilterOp::kEq:
        return v == lo_;
      case FilterOp::kNe:
        return !(v == lo_);
      case FilterOp::kLt:
        return v < lo_;
      case FilterOp::kLe:
        return !(v > lo_);
      case FilterOp::kGt:
        return v > lo_;
      case FilterOp::kGe:
        return !(v < lo_);
      case FilterOp::kBetween:
        return !(v < lo_) && !(v > hi_);
      default:
        return false;
    }
  }
  uint32_t compile(const Filter& f, const parser::Table& t, int depth);
  bool eval(uint32_t node, size_t row) const;
  bool evalLeaf(const Leaf& l, size_t row) const;

  std::vector<Node> nodes_;
  std::vector<uint32_t> kids_;
  std::vector<Leaf> leaves_;
  std::vector<const parser::ColumnData*> data_;  // parallel to leaves_
  std::vector<const double*> numbers_;           // number fast path per leaf
  bool fast_ = false;
  FilterOp fastOp_ = FilterOp::kUnknown;
  const double* fastNums_ = nullptr;
  double lo_ = 0, hi_ = 0;
};

}  // namespace orvinta::transform::internal

#pragma once

// Raw values: what a table reader hands to table building, one per cell,
// before any typing.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace orvinta::parser {

enum class RawKind : uint8_t {
  kMissing,  // no value: an absent key, a null, a short row
  kText,     // text, untrimmed
  kDecimal,  // a decimal number literal carried as its exact text
  kInt,      // a signed 64-bit integer
  kFloat,    // a 64-bit float, possibly NaN or infinite
  kBool,
  kTime,   // an instant with a zone offset and perhaps a zone name
  kOther,  // any further kind (an unsigned integer beyond int64): its text form
};

// One raw value. Texts and times are views: the memory belongs to the RawRows
// they were appended to (RawRows::Keep, KeepTime) or to an input buffer that
// outlives table building.
struct RawValue {
  RawKind kind = RawKind::kMissing;
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;
  std::string_view text;
  const base::Time* time = nullptr;

  static RawValue Missing() { return {}; }
  static RawValue Text(std::string_view s) {
    RawValue v;
    v.kind = RawKind::kText;
    v.text = s;
    return v;
  }
  static RawValue Decimal(std::string_view literal) {
    RawValue v;
    v.kind = RawKind::kDecimal;
    v.text = literal;
    return v;
  }
  static RawValue Int(int64_t i) {
    RawValue v;
    v.kind = RawKind::kInt;
    v.integer = i;
    return v;
  }
  static RawValue Float(double f) {
    RawValue v;
    v.kind = RawKind::kFloat;
    v.number = f;
    return v;
  }
  static RawValue Bool(bool b) {
    RawValue v;
    v.kind = RawKind::kBool;
    v.boolean = b;
    return v;
  }
  static RawValue Time(const base::Time* t) {
    RawValue v;
    v.kind = RawKind::kTime;
    v.time = t;
    return v;
  }
  static RawValue Other(std::string_view textForm) {
    RawValue v;
    v.kind = RawKind::kOther;
    v.text = textForm;
    return v;
  }
};

// Rows of raw values, stored flat, plus the texts and times they point to.
class RawRows {
 public:
  RawRows() = default;
  RawRows(RawRows&&) noexcept = default;
  RawRows& operator=(RawRows&&) noexcept = default;
  RawRows(const RawRows&) = delete;
  RawRows& operator=(const RawRows&) = delete;

  // Starts a new row; values appended afterwards belong to it.
  void BeginRow() { starts_.push_back(values_.size()); }
  void Append(const RawValue& v) { values_.push_back(v); }

  size_t RowCount() const noexcept { return starts_.size(); }
  std::span<const RawValue> Row(size_t i) const noexcept {
    size_t end = i + 1 < starts_.size() ? starts_[i + 1] : values_.size();
    return std::span<const RawValue>(values_.data() + starts_[i], end - starts_[i]);
  }

  // Stores a copy of s and returns a view of it that lives as long as these
  // rows (moves included).
  std::string_view Keep(std::string_view s);
  const base::Time* KeepTime(base::Time t);

  void Reserve(size_t rows, size_t values) {
    starts_.reserve(rows);
    values_.reserve(values);
  }

 private:
  std::vector<RawValue> values_;
  std::vector<size_t> starts_;
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t chunkUsed_ = 0;
  size_t chunkSize_ = 0;
  std::deque<base::Time> times_;
};

}  // namespace orvinta::parser

#pragma once

// The bin and period stages as views: instead of a materialised text column,
// each stage answers for any row of the input table which label its cell
// holds. Labels are kept once per distinct text; a label id is an index
// into labels.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "parser/table.h"
#include "transform/transform.h"

namespace orvinta::transform::internal {

// The label text of a bin edge: whole numbers below 1e15 in magnitude as
// integers (-0 as 0), anything else with at most 10 significant digits.
std::string num(double x);

// "[a, b]" for the last interval, "[a, b)" for any other.
std::string binLabel(bool last, double a, double b);

// The interval count and the range of a bin over the usable values of its
// column; hasValues false when there are none (lo and hi then start at 0).
struct BinEdges {
  int64_t n = 1;
  double lo = 0;
  double hi = 0;
};
BinEdges binEdges(double minValue, double maxValue, bool hasValues, const Bin& b);

class BinPlan {
 public:
  // edges from binEdges; bounded when the bin gives a min or a max.
  BinPlan(const BinEdges& edges, bool bounded);

  // The label of a value, or -1 for a cell that is not a usable number.
  int32_t labelOf(const parser::Cell& c) const noexcept;
  int32_t labelOfNumber(double e) const noexcept;

  const std::string& label(int32_t id) const { return labels_[static_cast<size_t>(id)]; }
  size_t labelCount() const noexcept { return labels_.size(); }
  // The bin order of a label id, or of -1 (no usable number: last). Labels
  // of equal class and edge share a rank.
  uint32_t rank(int32_t id) const noexcept {
    return id < 0 ? nullRank_ : ranks_[static_cast<size_t>(id)];
  }
  uint32_t rankCount() const noexcept { return nullRank_ + 1; }

 private:
  int32_t intern(std::string text);
  int64_t interval(double e) const noexcept;

  BinEdges e_;
  bool bounded_ = false;
  // A range too wide for one double is cut on halved values.
  bool halved_ = false;
  double width_ = 0;
  std::vector<std::string> labels_;
  std::unordered_map<std::string, int32_t> ids_;
  std::vector<int32_t> intervalIds_;
  int32_t lowId_ = -1, highId_ = -1, eqId_ = -1;
  std::vector<uint32_t> ranks_;
  uint32_t nullRank_ = 0;
};

// The period labels of a date column, made as distinct periods appear.
class PeriodPlan {
 public:
  explicit PeriodPlan(bool quarter) : quarter_(quarter) {}
  // The label id of a cell, or -1 for a null cell or a text that is not a date.
  int32_t labelOf(const parser::Cell& c);
  const std::string& label(int32_t id) const { return labels_[static_cast<size_t>(id)]; }

 private:
  int32_t intern(int64_t code, int64_t year, int month);

  bool quarter_;
  // Open addressing from period code to label id; codes are few.
  struct Slot {
    int64_t code = 0;
    int32_t id = -1;
  };
  std::vector<Slot> slots_ = std::vector<Slot>(64);
  std::deque<std::string> labels_;
  int64_t lastCode_ = INT64_MIN;
  int32_t lastId_ = -1;
};

// The period label of a UTC year and month.
std::string periodLabelOf(int64_t year, int month, bool quarter);

}  // namespace orvinta::transform::internal
